"""Peer checks of the standard profiles with python3-fido2 (Debian's package, /usr/bin/python3).

python-fido2 brings its own PIN protocols (one and two), its own key agreement and its own bio
enrolment client; the key has to satisfy them as a CTAP 2.1 fingerprint key would.
"""
import fcntl
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec

from fido2.ctap import CtapError
from fido2.ctap2 import Ctap2
from fido2.ctap2.bio import BioEnrollment, FPBioEnrollment
from fido2.ctap2.credman import CredentialManagement
from fido2.ctap2.pin import ClientPin, PinProtocolV1, PinProtocolV2
from fido2.hid import open_device

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keyharness import Key, expect, expect_equal, run_checks  # noqa: E402

ERR = CtapError.ERR
BIO_ENROLL = ClientPin.PERMISSION.BIO_ENROLL
CREDENTIAL_MGMT = ClientPin.PERMISSION.CREDENTIAL_MGMT
MAKE_CREDENTIAL = ClientPin.PERMISSION.MAKE_CREDENTIAL
RESULT = CredentialManagement.RESULT
# Passkeys the control channel stores: names with characters of two and four bytes (sent as
# JSON escapes, a surrogate pair among them), and a passkey with no names at all.
PASSKEYS = [
    {"rpId": "example.com", "rpName": "Example", "userId": "01", "userName": "alice",
     "displayName": "Alice \u00c5ngstr\u00f6m \U0001F511"},
    {"rpId": "example.com", "rpName": "Example", "userId": "0202", "userName": "bob", "displayName": "Bob"},
    {"rpId": "login.example.org", "userId": "03"},
]
STANDARD = ("--profile", "standard")
PREVIEW = ("--profile", "standard-preview")
# Passkeys a client makes: names with characters of two, three and four bytes, a user id of 32
# bytes, a site without a name and a user with neither name.
MADE = [
    ({"id": "example.com", "name": "Example"}, {"id": b"\x11", "name": "zoe", "displayName": "Zo\u00eb M\u00fcller"}),
    ({"id": "example.com", "name": "Example"},
     {"id": b"\x12" * 32, "name": "\u5c71\u7530", "displayName": "\u5c71\u7530 \u592a\u90ce \U0001F511"}),
    ({"id": "login.example.org"}, {"id": b"\x13"}),
]
ES256 = [{"type": "public-key", "alg": -7}]


def connect(key):
    device = open_device(key.device)
    return device, Ctap2(device)


def expect_ctap_error(code, call, what):
    try:
        call()
    except CtapError as error:
        expect_equal(error.code, code, what)
        return
    raise AssertionError("%s: expected CTAP error 0x%02X, got success" % (what, code))


def product_name(path):
    buffer = bytearray(256)
    request = (2 << 30) | (len(buffer) << 16) | (ord("H") << 8) | 0x04  # HIDIOCGRAWNAME(256)
    with open(path, "rb", buffering=0) as handle:
        length = fcntl.ioctl(handle, request, buffer, True)
    return bytes(buffer[:length]).rstrip(b"\0").decode()


def legacy_client(ctap, protocol):
    """A ClientPin that asks for a token with getPinToken (0x05), as a client of CTAP 2.0 does."""
    client = ClientPin(ctap, protocol)
    client._supports_permissions = False
    return client


def preview_bio(ctap, protocol, token):
    # FPBioEnrollment's constructor wants "bioEnroll" (or the credential management preview);
    # Ctap2.bio_enrollment picks 0x40 from "userVerificationMgmtPreview" all the same.
    bio = FPBioEnrollment.__new__(FPBioEnrollment)
    bio.ctap = ctap
    bio.modality = bio.get_modality()
    bio.pin_uv_protocol = protocol
    bio.pin_uv_token = token
    return bio


def raw_enumerate(bio):
    """The enumeration as answered: python-fido2 0.9 cannot read a nameless template."""
    try:
        return bio._call(FPBioEnrollment.CMD.ENUMERATE_ENROLLMENTS)[BioEnrollment.RESULT.TEMPLATE_INFOS]
    except CtapError as error:
        if error.code == ERR.INVALID_OPTION:
            return []
        raise


def check_info(executable, prototype_aaguid):
    prototype_aaguid = bytes.fromhex(prototype_aaguid.replace("-", ""))
    seen = {}
    for profile, versions, present, absent in [
        ("standard", ["FIDO_2_0", "FIDO_2_1"], "bioEnroll", "userVerificationMgmtPreview"),
        ("standard-preview", ["FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"], "userVerificationMgmtPreview", "bioEnroll"),
    ]:
        with Key(executable, "--profile", profile) as key:
            device, ctap = connect(key)
            info = ctap.info
            expect_equal(info.versions, versions, profile + " versions")
            expect(bytes(info.aaguid) != prototype_aaguid, profile + ": an AAGUID of its own")
            seen[profile] = (bytes(info.aaguid), device.descriptor.vid, device.descriptor.pid)
            expect_equal(product_name(key.hidraw), "Virtual FIDO2 Fingerprint Key", profile + " product string")
            expect_equal(info.pin_uv_protocols, [2, 1], profile + " PIN protocols")
            options = info.options
            expect_equal((options.get("clientPin"), options.get("uv"), options.get("pinUvAuthToken")),
                         (False, False, True), profile + " clientPin, uv, pinUvAuthToken before any setup")
            expect(absent not in options, "%s: no %s" % (profile, absent))
            expect_equal(options.get(present), profile == "standard-preview", profile + " " + present)
            expect_equal(info.data[0x0E], 0x020100, profile + " firmwareVersion")
            expect_equal(info.data[0x12], 2, profile + " uvModality: a fingerprint sensor of its own")

            ClientPin(ctap).set_pin("1234")
            key.ctl("template", "add", "thumb")
            options = Ctap2(device).info.options
            expect_equal((options["clientPin"], options["uv"], options[present]), (True, True, True),
                         profile + " once a PIN is set and a finger enrolled")
            device.close()
    expect(seen["standard"] != seen["standard-preview"], "the two forms are told apart: %r" % seen)


def check_pin(executable):
    for protocol in (PinProtocolV2, PinProtocolV1):
        name = "protocol %d" % protocol.VERSION
        with Key(executable, *STANDARD) as key:
            device, ctap = connect(key)
            client = ClientPin(ctap, protocol())
            client.set_pin("1234")
            expect_equal(client.get_pin_retries()[0], 8, name + " retries")
            token = client.get_pin_token("1234", BIO_ENROLL)
            expect_equal(len(token), 32, name + " token length")
            expect_equal(key.state()["authenticator"]["pinTokenPermissions"], BIO_ENROLL, name + " permissions")
            expect(client.get_pin_token("1234", BIO_ENROLL) != token, name + ": every token is a new one")
            expect_ctap_error(ERR.PIN_INVALID, lambda: client.get_pin_token("9999", BIO_ENROLL), name + " wrong PIN")
            expect_equal(client.get_pin_retries()[0], 7, name + ": a wrong PIN costs a retry")
            expect_ctap_error(ERR.MISSING_PARAMETER, lambda: client.get_pin_token("1234"), name + " no permissions")
            client.change_pin("1234", "87654321")
            expect_equal(client.get_pin_retries()[0], 8, name + ": the right PIN restores the retries")
            expect_ctap_error(ERR.PIN_INVALID, lambda: client.change_pin("1234", "11112222"), name + " old PIN")
            expect_equal(len(legacy_client(ctap, protocol()).get_pin_token("87654321")), 32, name + " getPinToken")
            expect_equal(client.get_uv_retries()[0], 8, name + " UV retries")
            device.close()

    # PIN lengths on the padded block the key decrypts, behind protocol two's IV.
    cases = [(b"123", ERR.PIN_POLICY_VIOLATION), (b"x" * 63, 0), (b"x" * 64, ERR.PIN_POLICY_VIOLATION)]
    with Key(executable, *STANDARD) as key:
        device, ctap = connect(key)
        protocol = PinProtocolV2()
        for pin, code in cases:
            key.ctl("pin", "clear")
            key_agreement, secret = ClientPin(ctap, protocol)._get_shared_secret()
            new_pin_enc = protocol.encrypt(secret, pin.ljust(64, b"\0"))

            def set_pin():
                return ctap.client_pin(2, ClientPin.CMD.SET_PIN, key_agreement=key_agreement,
                                       new_pin_enc=new_pin_enc, pin_uv_param=protocol.authenticate(secret, new_pin_enc))
            if code:
                expect_ctap_error(code, set_pin, "PIN of %d bytes" % len(pin))
            else:
                set_pin()
                expect(ClientPin(ctap, protocol).get_pin_token(pin.decode(), BIO_ENROLL), "token, %d bytes" % len(pin))
        device.close()

    with Key(executable, *STANDARD, "--pin", "1234", "--template", "thumb") as key:
        device, ctap = connect(key)
        key.ctl("auto-touch", 20)
        ctap.reset()
        state = key.state()["authenticator"]
        expect_equal((state["pinSet"], state["templates"]), (False, []), "factory state after reset")
        expect_equal(Ctap2(device).info.options["bioEnroll"], False, "bioEnroll after reset")
        device.close()


def check_bio(executable):
    with Key(executable, *STANDARD, "--pin", "1234",
             "--auto-finger", "20:good,too-left,good,merge-failure,good,good") as key:
        device, ctap = connect(key)
        client = ClientPin(ctap, PinProtocolV2())
        token = client.get_pin_token("1234", BIO_ENROLL)
        bio = FPBioEnrollment(ctap, PinProtocolV2(), token)
        sensor = bio.get_fingerprint_sensor_info()
        expect_equal((sensor[2], sensor[3], sensor[8]), (1, 4, 32), "kind, samples, maxTemplateFriendlyName")

        template_id, status, remaining = bio.enroll_begin()
        expect_equal((status, remaining), (0, 3), "first sample")
        expect_equal(len(template_id), 16, "template id length")
        statuses = []
        while remaining:
            status, remaining = bio.enroll_capture_next(template_id)
            statuses.append((int(status), remaining))
        expect_equal(statuses, [(3, 3), (0, 2), (10, 2), (0, 1), (0, 0)], "samples and what remains")
        expect_equal(raw_enumerate(bio), [{1: template_id}], "a new template has no name")
        expect_equal(Ctap2(device).info.options["bioEnroll"], True, "bioEnroll once a finger is enrolled")

        bio.set_name(template_id, "left index")
        expect_equal(bio.enumerate_enrollments(), {template_id: "left index"}, "named")
        bio.set_name(template_id, "n" * 32)
        expect_equal(bio.enumerate_enrollments(), {template_id: "n" * 32}, "a name of the longest length")
        expect_ctap_error(ERR.INVALID_LENGTH, lambda: bio.set_name(template_id, "n" * 33), "a name too long")
        expect_ctap_error(ERR.INVALID_OPTION, lambda: bio.set_name(bytes(16), "x"), "naming an unknown template")

        # What may manage fingerprints: only a token with the bio enrolment permission, under the
        # protocol it was granted for.
        legacy = legacy_client(ctap, PinProtocolV2()).get_pin_token("1234")
        expect_ctap_error(ERR.PIN_AUTH_INVALID, lambda: FPBioEnrollment(ctap, PinProtocolV2(), legacy)
                          .enumerate_enrollments(), "a getPinToken token")
        token = client.get_pin_token("1234", BIO_ENROLL)
        bio = FPBioEnrollment(ctap, PinProtocolV2(), token)
        expect_ctap_error(ERR.PIN_AUTH_INVALID, lambda: FPBioEnrollment(ctap, PinProtocolV1(), token)
                          .enumerate_enrollments(), "a protocol two token used under protocol one")
        v1_token = ClientPin(ctap, PinProtocolV1()).get_pin_token("1234", BIO_ENROLL)
        expect_equal(FPBioEnrollment(ctap, PinProtocolV1(), v1_token).enumerate_enrollments(),
                     {template_id: "n" * 32}, "a protocol one token with the permission")
        expect_ctap_error(ERR.PIN_AUTH_INVALID, bio.enumerate_enrollments, "the token before the last one")
        bio = FPBioEnrollment(ctap, PinProtocolV2(), client.get_pin_token("1234", BIO_ENROLL))

        expect_ctap_error(ERR.INVALID_OPTION, lambda: bio.remove_enrollment(bytes(16)), "removing an unknown one")
        bio.remove_enrollment(template_id)
        expect_equal(bio.enumerate_enrollments(), {}, "nothing enrolled")

        # Ten templates fill the key; the eleventh enrolment is refused before a finger is asked for.
        for n in range(10):
            key.ctl("template", "add", "finger %d" % n)
        expect_equal(len(raw_enumerate(bio)), 10, "ten templates")
        expect_ctap_error(ERR.FP_DATABASE_FULL, bio.enroll_begin, "database full")
        device.close()


def check_feedback(executable):
    """The sensor's feedback codes: 0x0C ends the enrolment; the others leave it open."""
    with Key(executable, *STANDARD, "--pin", "1234") as key:
        device, ctap = connect(key)
        token = ClientPin(ctap, PinProtocolV2()).get_pin_token("1234", BIO_ENROLL)
        bio = FPBioEnrollment(ctap, PinProtocolV2(), token)
        for feedback, code, ends in [("exists", 0x0B, False), ("no-user-activity", 0x0D, False),
                                     ("no-up-transition", 0x0E, False), ("database-full", 0x0C, True)]:
            key.ctl("auto-finger", 10, "good,%s,good" % feedback)
            template_id, _, _ = bio.enroll_begin()
            expect_equal(bio.enroll_capture_next(template_id), (code, 3), feedback + " answered")
            if ends:
                expect_equal(key.state()["authenticator"]["enrollment"], None, feedback + " ends the enrolment")
                expect_ctap_error(ERR.INVALID_PARAMETER, lambda: bio.enroll_capture_next(template_id),
                                  "a capture after " + feedback)
            else:
                expect_equal(bio.enroll_capture_next(template_id), (0, 2), feedback + " leaves it open")
                bio.enroll_cancel()
        expect_equal(key.state()["authenticator"]["templates"], [], "no template from any of them")
        device.close()


def check_uv_token(executable):
    """A token for a matching finger instead of the PIN; a finger that does not match costs a retry."""
    with Key(executable, *STANDARD, "--pin", "1234", "--template", "thumb") as key:
        device, ctap = connect(key)
        client = ClientPin(ctap, PinProtocolV2())
        key.ctl("finger", "poor-quality")
        expect_ctap_error(ERR.UV_INVALID, lambda: client.get_uv_token(BIO_ENROLL), "a finger that does not match")
        expect_equal(client.get_uv_retries()[0], 7, "UV retries after a mismatch")
        key.ctl("finger", "good")
        token = client.get_uv_token(BIO_ENROLL)
        expect_equal(client.get_uv_retries()[0], 8, "a match restores the UV retries")
        expect_equal(len(FPBioEnrollment(ctap, PinProtocolV2(), token).enumerate_enrollments()), 1, "token from UV")
        device.close()


def check_preview(executable):
    """The standard key behind the preview command 0x40."""
    with Key(executable, *PREVIEW, "--pin", "1234", "--auto-finger", "10:good") as key:
        device, ctap = connect(key)
        token = ClientPin(ctap, PinProtocolV2()).get_pin_token("1234", BIO_ENROLL)
        bio = preview_bio(ctap, PinProtocolV2(), token)
        context = bio.enroll()
        while context.capture() is None:
            pass
        template_id = context.template_id
        expect_equal(len(template_id), 16, "template id length")
        bio.set_name(template_id, "thumb")
        expect_equal(bio.enumerate_enrollments(), {template_id: "thumb"}, "listed through 0x40")
        expect_ctap_error(ERR.INVALID_COMMAND, lambda: ctap.send_cbor(0x09, {6: True}), "no command 0x09")
        legacy = legacy_client(ctap, PinProtocolV2()).get_pin_token("1234")
        expect_ctap_error(ERR.PIN_AUTH_INVALID, preview_bio(ctap, PinProtocolV2(), legacy).enumerate_enrollments,
                          "a getPinToken token")
        # That token replaced the one before.
        bio.pin_uv_token = ClientPin(ctap, PinProtocolV2()).get_pin_token("1234", BIO_ENROLL)
        bio.remove_enrollment(template_id)
        expect_equal(bio.enumerate_enrollments(), {}, "removed")
        device.close()


def add_passkeys(key):
    """Stores PASSKEYS through the control channel; their credential ids."""
    return [bytes.fromhex(key.ctl("passkey", "add", json.dumps(passkey))) for passkey in PASSKEYS]


def listed(credman):
    """Every site and its passkeys as python-fido2 enumerates them: {rp: [(user, credential id)]}."""
    result = {}
    for rp in credman.enumerate_rps():
        expect_equal(rp[RESULT.RP_ID_HASH], hashlib.sha256(rp[RESULT.RP]["id"].encode()).digest(), "rpIDHash")
        site = tuple(sorted(rp[RESULT.RP].items()))
        result[site] = []
        for credential in credman.enumerate_creds(rp[RESULT.RP_ID_HASH]):
            cose = credential[RESULT.PUBLIC_KEY]
            expect_equal((cose[1], cose[3], cose[-1]), (2, -7, 1), "an ES256 key on P-256")
            ec.EllipticCurvePublicNumbers(int.from_bytes(cose[-2], "big"), int.from_bytes(cose[-3], "big"),
                                          ec.SECP256R1()).public_key()  # raises for a point off the curve
            expect_equal(credential[RESULT.CREDENTIAL_ID]["type"], "public-key", "credential type")
            result[site].append((credential[RESULT.USER], credential[RESULT.CREDENTIAL_ID]["id"]))
    return result


def expected_listing(ids, skip=()):
    result = {}
    for passkey, credential_id in zip(PASSKEYS, ids):
        site = {"id": passkey["rpId"]}
        if "rpName" in passkey:
            site["name"] = passkey["rpName"]
        user = {"id": bytes.fromhex(passkey["userId"])}
        user.update({field: passkey[name] for field, name in (("name", "userName"), ("displayName", "displayName"))
                     if name in passkey})
        entries = result.setdefault(tuple(sorted(site.items())), [])
        if credential_id not in skip:
            entries.append((user, credential_id))
    return {site: entries for site, entries in result.items() if entries}


def check_credman(executable):
    """Passkey management through 0x0A with a protocol two token with the credential management
    permission; then the preview command 0x41 with getPinToken's token, as a client of its time."""
    with Key(executable, *STANDARD, "--pin", "1234") as key:
        ids = add_passkeys(key)
        device, ctap = connect(key)
        expect_equal(ctap.info.options.get("credMgmt"), True, "credMgmt option")
        expect("credentialMgmtPreview" not in ctap.info.options, "no preview option")
        client = ClientPin(ctap, PinProtocolV2())
        credman = CredentialManagement(ctap, PinProtocolV2(), client.get_pin_token("1234", CREDENTIAL_MGMT))
        expect_equal(credman.get_metadata(), {RESULT.EXISTING_CRED_COUNT: 3, RESULT.MAX_REMAINING_COUNT: 22},
                     "metadata")
        expect_equal(listed(credman), expected_listing(ids), "sites and passkeys")

        alice = {"id": ids[0], "type": "public-key"}
        credman.update_user_info(alice, {"id": b"\x01", "name": "alice@example.com"})
        stored = key.state()["authenticator"]["passkeys"][0]
        expect_equal((stored["userName"], stored["displayName"]), ("alice@example.com", None), "updated user")
        expect_ctap_error(ERR.INVALID_PARAMETER, lambda: credman.update_user_info(alice, {"id": b"\x02"}),
                          "another user id")
        credman.delete_cred({"id": ids[1], "type": "public-key"})
        expect(ids[1].hex() not in [p["credentialId"] for p in key.state()["authenticator"]["passkeys"]],
               "deleted from the key")
        expect_ctap_error(ERR.NO_CREDENTIALS, lambda: credman.delete_cred({"id": ids[1], "type": "public-key"}),
                          "deleting it again")
        expect_ctap_error(ERR.NOT_ALLOWED, credman.enumerate_rps_next, "next site without a begin")
        expect_ctap_error(ERR.PIN_AUTH_INVALID, lambda: CredentialManagement(
            ctap, PinProtocolV2(), client.get_pin_token("1234", BIO_ENROLL)).get_metadata(), "a bio enrolment token")
        device.close()

    with Key(executable, *PREVIEW, "--pin", "1234") as key:
        ids = add_passkeys(key)
        device, ctap = connect(key)
        expect_equal(ctap.info.options.get("credentialMgmtPreview"), True, "credentialMgmtPreview option")
        expect("credMgmt" not in ctap.info.options, "no standard option")
        credman = CredentialManagement(ctap, PinProtocolV1(), legacy_client(ctap, PinProtocolV1()).get_pin_token("1234"))
        expect_equal(listed(credman), expected_listing(ids), "sites and passkeys through 0x41")
        expect_ctap_error(ERR.INVALID_SUBCOMMAND, lambda: credman.update_user_info(
            {"id": ids[0], "type": "public-key"}, {"id": b"\x01"}), "no updates through 0x41")
        credman.delete_cred({"id": ids[2], "type": "public-key"})
        expect_equal(listed(credman), expected_listing(ids, skip=[ids[2]]), "deleted through 0x41")
        device.close()


def check_makecred(executable):
    """Ctap2.make_credential with rk on every kind of key that manages passkeys, each with the
    token its client would use; CredentialManagement then lists exactly the passkeys made, and a
    second one for the same user and site replaces the first."""
    kinds = [
        # The standard key: protocol two, a token with the makeCredential permission for the site.
        (STANDARD, PinProtocolV2, lambda client, rp: client.get_pin_token("1234", MAKE_CREDENTIAL, rp["id"]),
         lambda client: client.get_pin_token("1234", CREDENTIAL_MGMT)),
        # The preview forms: getPinToken's token under protocol one for both.
        (PREVIEW, PinProtocolV1, lambda client, rp: client.get_pin_token("1234"),
         lambda client: client.get_pin_token("1234")),
        (("--passkey-preview",), PinProtocolV1, lambda client, rp: client.get_pin_token("1234"),
         lambda client: client.get_pin_token("1234")),
    ]
    for arguments, protocol, making_token, managing_token in kinds:
        name = " ".join(arguments)
        with Key(executable, *arguments, "--pin", "1234", "--auto-touch", "10") as key:
            device, ctap = connect(key)
            client = ClientPin(ctap, protocol())
            if protocol is PinProtocolV1:
                client = legacy_client(ctap, protocol())
            expect_equal(ctap.info.options.get("rk"), True, name + " rk option")

            def make(rp, user, client_data_hash):
                return ctap.make_credential(
                    client_data_hash, rp, user, ES256, options={"rk": True},
                    pin_uv_param=protocol().authenticate(making_token(client, rp), client_data_hash),
                    pin_uv_protocol=protocol.VERSION)

            expect_ctap_error(ERR.PIN_REQUIRED, lambda: ctap.make_credential(
                os.urandom(32), *MADE[0], ES256, options={"rk": True}), name + ": no token with a PIN set")
            ids = []
            for rp, user in MADE:
                client_data_hash = os.urandom(32)
                attestation = make(rp, user, client_data_hash)
                data = attestation.auth_data
                expect_equal((attestation.fmt, attestation.att_statement), ("none", {}), name + " no attestation")
                expect_equal(data.rp_id_hash, hashlib.sha256(rp["id"].encode()).digest(), name + " rpIdHash")
                expect_equal((data.is_user_present(), data.is_user_verified(), data.counter), (True, True, 0),
                             name + " flags and counter")
                expect_equal(bytes(data.credential_data.aaguid), bytes(ctap.info.aaguid), name + " AAGUID")
                cose = data.credential_data.public_key
                expect_equal((cose[1], cose[3], cose[-1]), (2, -7, 1), name + " an ES256 key on P-256")
                ec.EllipticCurvePublicNumbers(int.from_bytes(cose[-2], "big"), int.from_bytes(cose[-3], "big"),
                                              ec.SECP256R1()).public_key()
                ids.append(data.credential_data.credential_id)

            def expected(made):
                result = {}
                for (rp, user), credential_id in made:
                    result.setdefault(tuple(sorted(rp.items())), []).append((user, credential_id))
                return result

            credman = CredentialManagement(ctap, protocol(), managing_token(client))
            expect_equal(listed(credman), expected(zip(MADE, ids)), name + ": the passkeys made, listed")

            # The same user on the same site again: the earlier passkey gives way.
            rp, user = MADE[0]
            renamed = dict(user, displayName="Zo\u00eb M\u00fcller-Schmidt")
            replacement = make(rp, renamed, os.urandom(32)).auth_data.credential_data.credential_id
            credman = CredentialManagement(ctap, protocol(), managing_token(client))
            expect_equal(listed(credman), expected([(MADE[1], ids[1]), (MADE[2], ids[2]), ((rp, renamed), replacement)]),
                         name + ": replaced")
            device.close()


CHECKS = {
    "info": check_info,
    "pin": check_pin,
    "bio": check_bio,
    "feedback": check_feedback,
    "uv-token": check_uv_token,
    "preview": check_preview,
    "credman": check_credman,
    "makecred": check_makecred,
}

if __name__ == "__main__":
    sys.exit(run_checks(CHECKS, sys.argv))
