"""Peer checks of the virtual key with python3-fido2 (Debian's package, for /usr/bin/python3)."""
import os
import struct
import sys
import threading

from fido2 import cbor
from fido2.ctap import CtapError
from fido2.ctap2 import Ctap2
from fido2.ctap2.bio import CaptureError, FPBioEnrollment
from fido2.ctap2.pin import ClientPin, PinProtocolV1
from fido2.hid import CAPABILITY, CTAPHID, open_device

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keyharness import Key, expect, expect_equal, run_checks  # noqa: E402

FINGERPRINT = 0x40
ERR = CtapError.ERR


def connect(key):
    """Opens the key's device path through python-fido2's hidraw backend (ioctls included)."""
    device = open_device(key.device)
    return device, Ctap2(device)


def expect_ctap_error(code, call, what):
    try:
        call()
    except CtapError as error:
        expect_equal(error.code, code, what)
        return
    raise AssertionError("%s: expected CTAP error 0x%02X, got success" % (what, code))


def bio_enrollment(ctap, token):
    # FPBioEnrollment's constructor insists on the "bioEnroll" or "credentialMgmtPreview" option;
    # the preview command 0x40 itself is chosen by Ctap2.bio_enrollment from
    # "userVerificationMgmtPreview", which is what this key announces.
    bio = FPBioEnrollment.__new__(FPBioEnrollment)
    bio.ctap = ctap
    bio.modality = bio.get_modality()
    bio.pin_uv_protocol = PinProtocolV1()
    bio.pin_uv_token = token
    return bio


def check_info(executable, aaguid_text):
    with Key(executable) as key:
        device, ctap = connect(key)
        expect(device.capabilities & CAPABILITY.CBOR, "CBOR capability")
        expect(device.capabilities & CAPABILITY.NMSG, "no CTAP1 messages")
        expect_equal(device.version, 2, "CTAPHID protocol version")
        info = ctap.info
        expect("FIDO_2_0" in info.versions, "FIDO_2_0 in versions")
        expect_equal(info.extensions, ["hmac-secret"], "extensions")
        expect_equal(bytes(info.aaguid), bytes.fromhex(aaguid_text.replace("-", "")), "AAGUID")
        expect_equal(info.options.get("clientPin"), False, "clientPin before a PIN is set")
        expect_equal(info.options.get("userVerificationMgmtPreview"), True, "userVerificationMgmtPreview")
        expect_equal(info.pin_uv_protocols, [1], "pinProtocols")
        expect_equal(info.max_msg_size, 1200, "maxMsgSize")
        device.wink()
        expect_equal(device.ping(b"echo me" * 20), b"echo me" * 20, "PING across packets")
        expect_equal(key.state()["winks"], 1, "winks seen by the key")
        device.close()

    # Another model: identity and options come from the start options.
    with Key(executable, "--vid", "1050", "--pid", "0407", "--aaguid", "00" * 16, "--extensions", "",
             "--option", "userVerificationMgmtPreview=absent", "--option", "rk=false") as key:
        device, ctap = connect(key)
        expect_equal((device.descriptor.vid, device.descriptor.pid), (0x1050, 0x0407), "vendor and product ID")
        expect_equal(bytes(ctap.info.aaguid), bytes(16), "configured AAGUID")
        expect_equal(ctap.info.extensions, [], "no extensions")
        expect("userVerificationMgmtPreview" not in ctap.info.options, "option removed")
        expect_equal(ctap.info.options.get("rk"), False, "option overridden")
        device.close()


def raw_set_pin(ctap, padded_pin):
    """setPIN with a padded PIN of our choosing, bypassing the client's own length rules."""
    protocol = PinProtocolV1()
    client = ClientPin(ctap, protocol)
    key_agreement, secret = client._get_shared_secret()
    new_pin_enc = protocol.encrypt(secret, padded_pin)
    return ctap.client_pin(1, ClientPin.CMD.SET_PIN, key_agreement=key_agreement, new_pin_enc=new_pin_enc,
                           pin_uv_param=protocol.authenticate(secret, new_pin_enc))


def check_pin(executable):
    with Key(executable) as key:
        device, ctap = connect(key)
        client = ClientPin(ctap)
        expect_ctap_error(ERR.PIN_NOT_SET, lambda: client.get_pin_token("1234"), "token without a PIN")
        client.set_pin("1234")
        expect_equal(Ctap2(device).info.options["clientPin"], True, "clientPin after setPIN")
        expect_equal(client.get_pin_retries()[0], 8, "retries after setPIN")
        expect_ctap_error(ERR.NOT_ALLOWED, lambda: client.set_pin("5555"), "setPIN when a PIN is set")
        token = client.get_pin_token("1234")
        expect_equal(len(token), 32, "PIN token length")
        expect_equal(client.get_pin_token("1234"), token, "the token stays for the power cycle")

        expect_ctap_error(ERR.PIN_INVALID, lambda: client.get_pin_token("9999"), "wrong PIN")
        expect_equal(client.get_pin_retries()[0], 7, "a wrong PIN costs a retry")
        client.change_pin("1234", "87654321")
        expect_equal(client.get_pin_retries()[0], 8, "the right PIN restores the retries")
        expect_ctap_error(ERR.PIN_INVALID, lambda: client.change_pin("1234", "11112222"), "changePIN with the old PIN")
        expect(client.get_pin_token("87654321"), "token with the changed PIN")
        expect_equal(client.get_uv_retries()[0], 8, "UV retries")
        expect_equal(key.state()["authenticator"]["pinRetries"], 8, "state dump agrees")
        device.close()

    # PIN length rules, on the padded block the key decrypts.
    cases = [(b"123", ERR.PIN_POLICY_VIOLATION), (b"1234", 0), (b"x" * 63, 0), (b"x" * 64, ERR.PIN_POLICY_VIOLATION)]
    with Key(executable) as key:
        device, ctap = connect(key)
        for pin, code in cases:
            key.ctl("pin", "clear")
            padded = pin.ljust(64, b"\0")
            if code:
                expect_ctap_error(code, lambda: raw_set_pin(ctap, padded), "PIN of %d bytes" % len(pin))
                expect_equal(key.state()["authenticator"]["pinSet"], False, "refused PIN not stored")
            else:
                raw_set_pin(ctap, padded)
                expect(ClientPin(ctap).get_pin_token(pin.decode()), "token for a PIN of %d bytes" % len(pin))
        device.close()


def check_pin_blocking(executable):
    with Key(executable, "--pin", "2468") as key:
        device, ctap = connect(key)
        client = ClientPin(ctap)
        codes = []
        for _ in range(3):
            try:
                client.get_pin_token("0000")
            except CtapError as error:
                codes.append(error.code)
        expect_equal(codes, [ERR.PIN_INVALID, ERR.PIN_INVALID, ERR.PIN_AUTH_BLOCKED], "three wrong PINs")
        expect_ctap_error(ERR.PIN_AUTH_BLOCKED, lambda: client.get_pin_token("2468"), "right PIN before power cycle")
        expect_equal(client.get_pin_retries()[0], 5, "retries after three wrong PINs")
        device.close()

        key.ctl("power-cycle")
        device, ctap = connect(key)
        client = ClientPin(ctap)
        expect(client.get_pin_token("2468"), "right PIN after power cycle")
        expect_equal(client.get_pin_retries()[0], 8, "retries restored")

        key.ctl("pin-retries", 1)
        expect_ctap_error(ERR.PIN_BLOCKED, lambda: client.get_pin_token("0000"), "last retry spent")
        expect_equal(client.get_pin_retries()[0], 0, "no retries left")
        expect_ctap_error(ERR.PIN_BLOCKED, lambda: client.get_pin_token("2468"), "blocked PIN")
        expect_ctap_error(ERR.PIN_BLOCKED, lambda: client.change_pin("2468", "13579"), "changePIN when blocked")
        device.close()


def check_bio(executable):
    with Key(executable, "--pin", "1234", "--auto-finger", "20:0,3,0,0,12,0,0,0") as key:
        device, ctap = connect(key)
        token = ClientPin(ctap).get_pin_token("1234")
        bio = bio_enrollment(ctap, token)
        expect_equal(bio.modality, 1, "modality")
        sensor = bio.get_fingerprint_sensor_info()
        expect_equal((sensor[2], sensor[3]), (1, 5), "sensor kind and samples")

        keepalives = []
        template_id, status, remaining = bio.enroll_begin(on_keepalive=keepalives.append)
        expect_equal((status, remaining), (0, 4), "first sample")
        expect(len(template_id) <= 2 and template_id, "template id of at most two bytes")
        expect(keepalives and keepalives[0] == 2, "keep-alive asks for the user: %r" % keepalives)
        statuses = []
        while remaining:
            status, remaining = bio.enroll_capture_next(template_id)
            statuses.append((int(status), remaining))
        expect_equal(statuses, [(3, 4), (0, 3), (0, 2), (12, 2), (0, 1), (0, 0)], "samples and what remains")
        expect_equal(bio.enumerate_enrollments(), {template_id: ""}, "enrolled template")
        expect_equal(Ctap2(device).info.options["uv"], True, "uv once a finger is enrolled")

        bio.set_name(template_id, "left thumb")
        expect_equal(bio.enumerate_enrollments(), {template_id: "left thumb"}, "renamed template")

        # The vendor subcommands need no PIN.
        listed = ctap.send_cbor(FINGERPRINT, {1: 1, 2: 0xF0})
        expect_equal(listed, {7: [{1: template_id, 2: "left thumb"}]}, "vendor enumeration")
        key.ctl("uv-retries", 300 % 256)
        expect_equal(ctap.send_cbor(FINGERPRINT, {1: 1, 2: 0xF2}), {0xF2: 44}, "vendor retry counter")

        expect_ctap_error(ERR.PIN_AUTH_INVALID,
                          lambda: bio_enrollment(ctap, bytes(32)).remove_enrollment(template_id), "foreign token")
        expect_ctap_error(ERR.INVALID_PARAMETER, lambda: bio.remove_enrollment(b"\x00\x01"), "unknown template")
        bio.remove_enrollment(template_id)
        expect_equal(bio.enumerate_enrollments(), {}, "nothing enrolled")
        expect_ctap_error(ERR.INVALID_OPTION, lambda: ctap.send_cbor(FINGERPRINT, {1: 1, 2: 0xF0}), "vendor list, none")

        # A full key refuses a new enrolment before asking for a finger.
        for n in range(5):
            key.ctl("template", "add", "finger %d" % n)
        expect_ctap_error(0x17, lambda: bio.enroll_begin(), "database full")
        device.close()


def check_pinauth_bytes(executable):
    """removeEnrollment is authenticated over subCommandParams exactly as sent, not re-encoded."""
    with Key(executable, "--pin", "1234") as key:
        key.ctl("template", "add-id", "beef", "kept")
        device, ctap = connect(key)
        token = ClientPin(ctap).get_pin_token("1234")
        protocol = PinProtocolV1()
        # {1: h'beef'} with a byte-string length in a needless extra byte: valid, not canonical.
        params = b"\xa1\x01\x58\x02\xbe\xef"
        canonical = cbor.encode({1: b"\xbe\xef"})
        expect(params != canonical, "the test needs a non-canonical encoding")

        def remove(signed):
            pin_auth = protocol.authenticate(token, b"\x01\x06" + signed)
            request = (b"\x40\xa5" + b"\x01\x01" + b"\x02\x06" + b"\x03" + params + b"\x04\x01" +
                       b"\x05\x50" + pin_auth)
            return device.call(CTAPHID.CBOR, request)[0]

        expect_equal(remove(canonical), ERR.PIN_AUTH_INVALID, "pinAuth over a re-encoding")
        expect_equal(remove(params), 0, "pinAuth over the bytes as sent")
        expect_equal(key.state()["authenticator"]["templates"], [], "template removed")
        device.close()


def check_cancel(executable):
    with Key(executable, "--pin", "1234") as key:
        device, ctap = connect(key)
        token = ClientPin(ctap).get_pin_token("1234")
        bio = bio_enrollment(ctap, token)
        event = threading.Event()
        outcome = {}

        def enroll():
            try:
                bio.enroll_begin(event=event)
                outcome["result"] = "answered"
            except CtapError as error:
                outcome["result"] = error.code

        worker = threading.Thread(target=enroll)
        worker.start()
        key.ctl("wait", "finger", 10000)
        event.set()
        worker.join(20)
        expect_equal(outcome.get("result"), ERR.KEEPALIVE_CANCEL, "cancelled enrolment")
        expect_equal(key.state()["authenticator"]["enrollment"], None, "enrolment abandoned")

        # A failed sample is reported, and the enrolment can go on.
        key.ctl("finger", "failed", 13)
        context = bio.enroll()
        try:
            context.capture()
            raise AssertionError("a failed sample must be reported")
        except CaptureError as error:
            expect_equal(int(error.code), 13, "failed sample status")
        key.ctl("auto-finger", 10, 0)
        while context.capture() is None:
            pass
        expect_equal(len(key.state()["authenticator"]["templates"]), 1, "enrolled after a failed sample")

        # An enrolment that waits longer than its time limit ends with a timeout.
        key.ctl("auto-finger", "off")
        expect_ctap_error(ERR.USER_ACTION_TIMEOUT, lambda: bio.enroll_begin(timeout=300), "no finger in time")
        device.close()


def check_reset(executable):
    with Key(executable, "--pin", "1234", "--template", "thumb") as key:
        device, ctap = connect(key)
        event = threading.Event()
        outcome = {}

        def reset():
            try:
                ctap.reset(event=event)
                outcome["result"] = 0
            except CtapError as error:
                outcome["result"] = error.code

        worker = threading.Thread(target=reset)
        worker.start()
        key.ctl("wait", "touch", 10000)
        event.set()
        worker.join(20)
        expect_equal(outcome.get("result"), ERR.KEEPALIVE_CANCEL, "cancelled reset")
        expect_equal(key.state()["authenticator"]["pinSet"], True, "nothing reset after a cancel")

        key.ctl("auto-touch", 50)
        keepalives = []
        ctap.reset(on_keepalive=keepalives.append)
        expect(2 in keepalives, "reset waits for a touch with keep-alives")
        state = key.state()["authenticator"]
        expect_equal((state["pinSet"], state["templates"], state["pinRetries"]), (False, [], 8), "factory state")
        expect_equal(Ctap2(device).info.options["clientPin"], False, "clientPin after reset")
        device.close()

    with Key(executable, "--reset-window") as key:
        device, ctap = connect(key)
        key.ctl("auto-touch", 10)
        ctap.reset()
        device.close()


def check_plug(executable):
    with Key(executable) as key:
        device, ctap = connect(key)
        ClientPin(ctap).set_pin("1234")
        key.ctl("unplug")
        expect(not os.path.lexists(key.device), "unplugged key has no device path")
        try:
            ctap.get_info()
            raise AssertionError("I/O on an unplugged key must fail")
        except OSError as error:
            expect_equal(error.errno, 19, "ENODEV")
        key.ctl("plug")
        try:
            device.call(CTAPHID.PING, b"x")
            raise AssertionError("a handle from before the replug stays dead")
        except OSError:
            pass
        device.close()
        device, ctap = connect(key)
        expect_equal(ctap.info.options["clientPin"], True, "the PIN survives the power cycle")
        expect(ClientPin(ctap).get_pin_token("1234"), "token after replug")
        device.close()


CHECKS = {
    "info": check_info,
    "pin": check_pin,
    "pin-blocking": check_pin_blocking,
    "bio": check_bio,
    "pinauth-bytes": check_pinauth_bytes,
    "cancel": check_cancel,
    "reset": check_reset,
    "plug": check_plug,
}

if __name__ == "__main__":
    sys.exit(run_checks(CHECKS, sys.argv))
