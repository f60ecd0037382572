"""Peer checks of the virtual key with Debian's fido2-token (libfido2).

libfido2 opens only character devices; the shim preloaded here makes fstat of the key's FUSE
file say so, and libfido2's own open, ioctl, poll, read and write run unchanged. fido2-token
reads PINs from stdin when it has no terminal, so it runs in a session of its own.
"""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keyharness import Key, expect, expect_equal, run_checks  # noqa: E402

SHIM = None


def token(key, *arguments, stdin=""):
    environment = dict(os.environ, LD_PRELOAD=SHIM, VIRTUAL_KEY_CHARDEV=key.hidraw)
    result = subprocess.run(["fido2-token", *arguments, key.device], input=stdin, capture_output=True, text=True,
                            env=environment, start_new_session=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


def token_ok(key, *arguments, stdin=""):
    status, out, err = token(key, *arguments, stdin=stdin)
    expect(status == 0, "fido2-token %s failed (%d): %s%s" % (" ".join(arguments), status, out, err))
    return out


def info_field(output, name):
    match = re.search(r"^%s: (.*)$" % re.escape(name), output, re.MULTILINE)
    expect(match, "fido2-token -I shows no '%s':\n%s" % (name, output))
    return match.group(1)


def check_info(executable, shim, aaguid_text):
    global SHIM
    SHIM = shim
    with Key(executable) as key:
        out = token_ok(key, "-I")
        expect_equal(info_field(out, "aaguid"), aaguid_text.replace("-", "").lower(), "AAGUID")
        expect_equal(info_field(out, "proto"), "0x02", "CTAPHID protocol")
        expect("cbor" in info_field(out, "caps"), "CBOR capability")
        expect_equal(info_field(out, "extension strings"), "hmac-secret", "extensions")
        options = info_field(out, "options").split(", ")
        expect("noclientPin" in options and "userVerificationMgmtPreview" in options, "options %r" % options)
        expect_equal(info_field(out, "pin protocols"), "1", "PIN protocols")
        expect_equal(info_field(out, "pin retries"), "8", "PIN retries")
        expect_equal(info_field(out, "sensor type"), "1 (touch)", "fingerprint sensor kind")
        expect_equal(info_field(out, "max samples"), "5", "samples per enrolment")
        # `fido2-token -L` enumerates /dev/hidraw*: the key is not among them, and that is no failure.
        token(key, "-L")


def check_pin(executable, shim):
    global SHIM
    SHIM = shim
    with Key(executable) as key:
        token_ok(key, "-S", stdin="1234\n1234\n")
        expect("clientPin" in info_field(token_ok(key, "-I"), "options").split(", "), "clientPin after -S")
        token_ok(key, "-C", stdin="1234\n24682468\n24682468\n")
        status, _, _ = token(key, "-C", stdin="1234\n11223344\n11223344\n")
        expect(status != 0, "changing with the old PIN must fail")
        expect_equal(info_field(token_ok(key, "-I"), "pin retries"), "7", "a wrong PIN lowers the retries")
        expect_equal(key.state()["authenticator"]["pinRetries"], 7, "the key agrees")
        status, _, _ = token(key, "-S", stdin="abc\nabc\n")
        expect(status != 0, "setting a PIN when one is set must fail")
        token_ok(key, "-C", stdin="24682468\n1234\n1234\n")
        expect_equal(info_field(token_ok(key, "-I"), "pin retries"), "8", "the right PIN restores the retries")


def check_bio(executable, shim):
    global SHIM
    SHIM = shim
    with Key(executable, "--pin", "1234", "--auto-finger", "20:0,3,0,0,0,0") as key:
        out = token_ok(key, "-S", "-e", stdin="1234\n")
        expect("Sample too left." in out + "", "a refused sample is reported:\n" + out)
        templates = key.state()["authenticator"]["templates"]
        expect_equal(len(templates), 1, "one enrolled template")
        template_id = base64.b64encode(bytes.fromhex(templates[0]["id"])).decode()

        listing = token_ok(key, "-L", "-e", stdin="1234\n")
        expect(template_id in listing, "listing shows %s:\n%s" % (template_id, listing))
        token_ok(key, "-S", "-e", "-i", template_id, "-n", "index", stdin="1234\n")
        expect_equal(key.state()["authenticator"]["templates"][0]["name"], "index", "renamed")
        expect("index" in token_ok(key, "-L", "-e", stdin="1234\n"), "listing shows the name")

        status, _, _ = token(key, "-L", "-e", stdin="0000\n")
        expect(status != 0, "listing with a wrong PIN must fail")
        token_ok(key, "-D", "-e", "-i", template_id, stdin="1234\n")
        expect_equal(key.state()["authenticator"]["templates"], [], "deleted")


def check_reset(executable, shim):
    global SHIM
    SHIM = shim
    with Key(executable, "--pin", "1234", "--template", "thumb", "--user-timeout", "500") as key:
        status, _, _ = token(key, "-R")
        expect(status != 0, "a reset nobody confirms must fail")
        expect_equal(key.state()["authenticator"]["pinSet"], True, "nothing reset without a touch")
        key.ctl("auto-touch", 50)
        token_ok(key, "-R")
        state = key.state()["authenticator"]
        expect_equal((state["pinSet"], state["templates"]), (False, []), "factory state")
        expect("noclientPin" in info_field(token_ok(key, "-I"), "options").split(", "), "no PIN after reset")


def check_standard_preview(executable, shim, prototype_aaguid):
    """The standard key behind command 0x40, which is how this fido2-token manages fingerprints:
    it takes a token with the bio enrolment permission under PIN protocol two."""
    global SHIM
    SHIM = shim
    with Key(executable, "--profile", "standard-preview", "--auto-finger", "20:good,too-left,good,good,good") as key:
        trace = os.path.join(key.directory, "trace.jsonl")
        key.ctl("trace", trace)
        out = token_ok(key, "-I")
        expect(info_field(out, "aaguid") != prototype_aaguid.replace("-", "").lower(), "an AAGUID of its own")
        options = info_field(out, "options").split(", ")
        expect("pinUvAuthToken" in options and "userVerificationMgmtPreview" in options, "options %r" % options)
        expect(not any(o.endswith("bioEnroll") for o in options), "no bioEnroll option: %r" % options)
        expect_equal(info_field(out, "pin protocols"), "2, 1", "PIN protocols")
        expect_equal(info_field(out, "max samples"), "4", "samples per enrolment")

        token_ok(key, "-S", stdin="1234\n1234\n")
        out = token_ok(key, "-S", "-e", stdin="1234\n")
        expect("Sample too left." in out, "the refused sample is reported:\n" + out)
        templates = key.state()["authenticator"]["templates"]
        expect_equal(len(templates), 1, "one enrolled template")
        template_bytes = bytes.fromhex(templates[0]["id"])
        expect_equal(len(template_bytes), 16, "template id length")
        template_id = base64.b64encode(template_bytes).decode()

        requests = [json.loads(line) for line in open(trace)]
        token_requests = [r["cbor"] for r in requests if r.get("name") == "clientPIN" and r["cbor"].get("2") == 9]
        expect(token_requests, "fido2-token asks for a token with permissions")
        expect(all(r["1"] == 2 and r["9"] == 8 for r in token_requests), "protocol two, bio enrolment: %r" %
               [(r["1"], r["9"]) for r in token_requests])
        expect(all(r["command"] == "0x40" for r in requests if r.get("name") == "fingerprintManagement"),
               "fingerprint management through 0x40")

        expect(template_id in token_ok(key, "-L", "-e", stdin="1234\n"), "listing shows " + template_id)
        token_ok(key, "-S", "-e", "-i", template_id, "-n", "right thumb", stdin="1234\n")
        expect("right thumb" in token_ok(key, "-L", "-e", stdin="1234\n"), "listing shows the name")
        status, _, _ = token(key, "-S", "-e", "-i", template_id, "-n", "n" * 33, stdin="1234\n")
        expect(status != 0, "a name longer than the key takes must fail")
        status, _, _ = token(key, "-L", "-e", stdin="0000\n")
        expect(status != 0, "listing with a wrong PIN must fail")
        token_ok(key, "-D", "-e", "-i", template_id, stdin="1234\n")
        expect_equal(key.state()["authenticator"]["templates"], [], "deleted")


def listing(output):
    """fido2-token -L's lines "NN: FIELD FIELD ...", as lists of their fields."""
    return [line.split(": ", 1)[1].split(" ") for line in output.splitlines() if re.match(r"^\d+: ", line)]


def check_credman(executable, shim):
    """Passkeys on the standard-preview key, which this fido2-token manages through 0x41 with a
    token with the credential management permission (bound to the site when it lists one)."""
    global SHIM
    SHIM = shim
    passkeys = [
        {"rpId": "example.com", "rpName": "Example", "userId": "01", "userName": "alice", "displayName": "Alice"},
        {"rpId": "example.com", "rpName": "Example", "userId": "0202", "userName": "bob", "displayName": "Bob B"},
        {"rpId": "login.example.org", "userId": "03", "userName": "carol", "displayName": "Carol"},
    ]
    with Key(executable, "--profile", "standard-preview", "--pin", "1234") as key:
        trace = os.path.join(key.directory, "trace.jsonl")
        key.ctl("trace", trace)
        ids = [bytes.fromhex(key.ctl("passkey", "add", json.dumps(p))) for p in passkeys]
        b64 = [base64.b64encode(i).decode() for i in ids]
        expect("credentialMgmtPreview" in info_field(token_ok(key, "-I"), "options").split(", "),
               "credentialMgmtPreview option")

        sites = listing(token_ok(key, "-L", "-r", stdin="1234\n"))
        expect_equal(sites, [[base64.b64encode(hashlib.sha256(rp.encode()).digest()).decode(), rp]
                             for rp in ("example.com", "login.example.org")], "fido2-token -L -r")
        # Each line: credential id, display name (spaces and all), user id, algorithm, protection.
        credentials = [(line[0], " ".join(line[1:-3]), line[-3], line[-2], line[-1])
                       for line in listing(token_ok(key, "-L", "-k", "example.com", stdin="1234\n"))]
        expect_equal(credentials, [(b64[0], "Alice", "AQ==", "es256", "uvopt"),
                                   (b64[1], "Bob B", "AgI=", "es256", "uvopt")], "fido2-token -L -k example.com")
        status, _, _ = token(key, "-L", "-r", stdin="0000\n")
        expect(status != 0, "listing with a wrong PIN must fail")

        token_ok(key, "-D", "-i", b64[1], stdin="1234\n")
        expect_equal([p["credentialId"] for p in key.state()["authenticator"]["passkeys"]],
                     [ids[0].hex(), ids[2].hex()], "deleted from the key")
        expect_equal([line[0] for line in listing(token_ok(key, "-L", "-k", "example.com", stdin="1234\n"))],
                     [b64[0]], "gone from the listing")
        status, _, _ = token(key, "-D", "-i", b64[1], stdin="1234\n")
        expect(status != 0, "deleting it again must fail")

        requests = [json.loads(line) for line in open(trace)]
        managing = [r for r in requests if r.get("name") == "credentialManagement"]
        expect(managing and all(r["command"] == "0x41" for r in managing), "passkey management through 0x41")
        expect_equal(sorted({r["subCommand"] for r in managing}),
                     ["deleteCredential", "enumerateCredentialsBegin", "enumerateCredentialsGetNextCredential",
                      "enumerateRPsBegin", "enumerateRPsGetNextRP"], "the sub-commands fido2-token used")


def make_credential(key, rp_id, user_name, user_id):
    """fido2-cred -M -r: a passkey for the site; fido2-cred's status and standard error."""
    parameters = os.path.join(key.directory, "credential-parameters")
    with open(parameters, "w", encoding="utf-8") as out:
        out.write("\n".join([base64.b64encode(os.urandom(32)).decode(), rp_id, user_name,
                              base64.b64encode(user_id).decode()]) + "\n")
    environment = dict(os.environ, LD_PRELOAD=SHIM, VIRTUAL_KEY_CHARDEV=key.hidraw)
    result = subprocess.run(["fido2-cred", "-M", "-r", "-i", parameters, key.device], input="1234\n",
                            capture_output=True, text=True, env=environment, start_new_session=True, timeout=60)
    return result.returncode, result.stderr


def check_makecred(executable, shim):
    """fido2-cred makes passkeys on the standard-preview key without a terminal (libfido2 asks for
    a token with the makeCredential permission for the site, under protocol two); fido2-token
    lists them."""
    global SHIM
    SHIM = shim
    made = [("shop.example.net", "zo\u00eb", b"\x21"), ("shop.example.net", "jos\u00e9", b"\x22" * 32),
            ("login.example.org", "\u5c71\u7530", b"\x23")]
    with Key(executable, "--profile", "standard-preview", "--pin", "1234", "--auto-touch", "10") as key:
        trace = os.path.join(key.directory, "trace.jsonl")
        key.ctl("trace", trace)
        for rp_id, user_name, user_id in made:
            status, err = make_credential(key, rp_id, user_name, user_id)
            # libfido2 parses the answer (authData, credential id, COSE key; what they say is
            # checked only when a credential is verified, which python-fido2's check does) and
            # fido2-cred then prints it with an attestation signature, which a "none" statement
            # does not have: it ends with "output error" once the credential is made.
            expect(status == 0 or err.rstrip().endswith("fido2-cred: output error"),
                   "fido2-cred -M -r %s (%d): %s" % (rp_id, status, err))
        # Each signed makeCredential (fido2-cred first tries without a PIN: 0x36) and its answer.
        lines = [json.loads(line) for line in open(trace)]
        signed = []
        for n, line in enumerate(lines):
            if line.get("name") == "makeCredential" and "8" in line["cbor"]:
                answer = next(a for a in lines[n + 1:] if a.get("dir") == "answer" and a.get("hid") == "CBOR")
                signed.append((line["cbor"]["2"]["id"], line["cbor"]["9"], answer["status"]))
        expect_equal(signed, [(rp_id, 2, "0x00") for rp_id, _, _ in made], "signed makeCredential, protocol two")

        stored = key.state()["authenticator"]["passkeys"]
        expect_equal([(p["rpId"], p["userName"], p["userId"]) for p in stored],
                     [(rp_id, user_name, user_id.hex()) for rp_id, user_name, user_id in made], "the passkeys stored")
        sites = listing(token_ok(key, "-L", "-r", stdin="1234\n"))
        expect_equal([site[1] for site in sites], ["shop.example.net", "login.example.org"], "fido2-token -L -r")
        credentials = listing(token_ok(key, "-L", "-k", "shop.example.net", stdin="1234\n"))
        expect_equal([(line[0], line[-3]) for line in credentials],
                     [(base64.b64encode(bytes.fromhex(p["credentialId"])).decode(),
                       base64.b64encode(bytes.fromhex(p["userId"])).decode()) for p in stored[:2]],
                     "fido2-token -L -k shop.example.net: credential and user ids")


CHECKS = {"info": check_info, "pin": check_pin, "bio": check_bio, "reset": check_reset,
          "standard-preview": check_standard_preview, "credman": check_credman,
          "makecred": check_makecred}

if __name__ == "__main__":
    sys.exit(run_checks(CHECKS, sys.argv))
