"""Reads a key's passkeys, and creates them, with a client we did not write, for tests that check
the program's passkey work against it (and its reading of the client's passkeys).

    judge_passkeys.py python-fido2 list   DEVICE PIN
    judge_passkeys.py python-fido2 create DEVICE PIN RP_ID USER_ID_HEX USER_NAME DISPLAY_NAME
    judge_passkeys.py fido2-token --shim SHIM --hidraw FILE list DEVICE PIN

list prints the passkeys as JSON, [{"rpId", "credentialId" (hex), "userId" (hex), "userName",
"displayName"}], sorted by site and credential id (a name the key does not give is ""); with
fido2-token, which prints no user names, "userName" is left out. create makes a discoverable
credential with makeCredential and prints its credential id in hex. python-fido2 speaks the
standard command 0x0A with a PIN protocol two token; Debian 12's fido2-token speaks only the
preview command 0x41, so it is for keys of that form, and needs the preload shim that makes the
key's FUSE file (--hidraw) pass for a character device.
Exit status 0 on success, 1 on any failure (told on stderr).
"""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys


def python_fido2_token(ctap, pin, permission):
    from fido2.ctap2.pin import ClientPin, PinProtocolV2

    protocol = PinProtocolV2()
    return protocol, ClientPin(ctap, protocol).get_pin_token(pin, permission)


def python_fido2_list(device_path, pin):
    from fido2.ctap import CtapError
    from fido2.ctap2 import Ctap2
    from fido2.ctap2.credman import CredentialManagement
    from fido2.ctap2.pin import ClientPin
    from fido2.hid import open_device

    device = open_device(device_path)
    try:
        ctap = Ctap2(device)
        protocol, token = python_fido2_token(ctap, pin, ClientPin.PERMISSION.CREDENTIAL_MGMT)
        manager = CredentialManagement(ctap, protocol, token)
        result = CredentialManagement.RESULT
        try:
            sites = manager.enumerate_rps()
        except CtapError as error:
            if error.code != CtapError.ERR.NO_CREDENTIALS:
                raise
            sites = []
        passkeys = []
        for site in sites:
            rp_id = site[result.RP]["id"]
            for credential in manager.enumerate_creds(site[result.RP_ID_HASH]):
                user = credential[result.USER]
                passkeys.append({"rpId": rp_id, "credentialId": bytes(credential[result.CREDENTIAL_ID]["id"]).hex(),
                                 "userId": bytes(user["id"]).hex(), "userName": user.get("name", ""),
                                 "displayName": user.get("displayName", "")})
        return passkeys
    finally:
        device.close()


def python_fido2_create(device_path, pin, rp_id, user_id_hex, user_name, display_name):
    from fido2.ctap2 import Ctap2
    from fido2.ctap2.pin import ClientPin
    from fido2.hid import open_device

    device = open_device(device_path)
    try:
        ctap = Ctap2(device)
        protocol, token = python_fido2_token(ctap, pin, ClientPin.PERMISSION.MAKE_CREDENTIAL)
        client_data_hash = hashlib.sha256(b"judge " + rp_id.encode()).digest()
        user = {"id": bytes.fromhex(user_id_hex), "name": user_name, "displayName": display_name}
        made = ctap.make_credential(client_data_hash, {"id": rp_id, "name": rp_id}, user,
                                    [{"type": "public-key", "alg": -7}], options={"rk": True},
                                    pin_uv_param=protocol.authenticate(token, client_data_hash),
                                    pin_uv_protocol=protocol.VERSION)
        return bytes(made.auth_data.credential_data.credential_id).hex()
    finally:
        device.close()


class FidoToken:
    def __init__(self, shim, hidraw):
        self.environment = dict(os.environ, LD_PRELOAD=shim, VIRTUAL_KEY_CHARDEV=hidraw)

    def run(self, device_path, pin, *arguments):
        # Without a terminal fido2-token reads the PIN from stdin; a session of its own keeps it
        # from finding ours.
        result = subprocess.run(["fido2-token", *arguments, device_path], input=(pin + "\n").encode(),
                                capture_output=True, env=self.environment, start_new_session=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError("fido2-token %s failed (%d): %s%s" % (
                " ".join(arguments), result.returncode, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace")))
        return result.stdout.decode()

    @staticmethod
    def fields(output):
        """The lines "NN: FIELD FIELD ...", as lists of their fields."""
        return [line.split(": ", 1)[1].split(" ") for line in output.splitlines() if re.match(r"^\d+: ", line)]

    def list(self, device_path, pin):
        passkeys = []
        # -L -r: the site's id hash in base64, then its id. -L -k: the credential id, the display
        # name (spaces and all), the user id, the algorithm and the protection.
        for site in self.fields(self.run(device_path, pin, "-L", "-r")):
            rp_id = " ".join(site[1:])
            for line in self.fields(self.run(device_path, pin, "-L", "-k", rp_id)):
                display_name = " ".join(line[1:-3])
                passkeys.append({"rpId": rp_id, "credentialId": base64.b64decode(line[0]).hex(),
                                 "userId": base64.b64decode(line[-3]).hex(),
                                 "displayName": "" if display_name == "(null)" else display_name})
        return passkeys


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("tool", choices=["python-fido2", "fido2-token"])
    parser.add_argument("--shim", help="the preload shim, for fido2-token")
    parser.add_argument("--hidraw", help="the key's FUSE file, for fido2-token")
    parser.add_argument("command", choices=["list", "create"])
    parser.add_argument("device")
    parser.add_argument("pin")
    parser.add_argument("passkey", nargs="*", help="RP_ID USER_ID_HEX USER_NAME DISPLAY_NAME, for create")
    arguments = parser.parse_args(argv)
    if arguments.command == "create" and (arguments.tool != "python-fido2" or len(arguments.passkey) != 4):
        parser.error("create is python-fido2's, with RP_ID USER_ID_HEX USER_NAME DISPLAY_NAME")
    if arguments.tool == "fido2-token":
        if not arguments.shim or not arguments.hidraw:
            parser.error("fido2-token needs --shim and --hidraw")
        list_passkeys = FidoToken(arguments.shim, arguments.hidraw).list
    else:
        list_passkeys = python_fido2_list

    if arguments.command == "list":
        passkeys = sorted(list_passkeys(arguments.device, arguments.pin), key=lambda p: (p["rpId"], p["credentialId"]))
        answer = json.dumps(passkeys, ensure_ascii=False)
    else:
        answer = python_fido2_create(arguments.device, arguments.pin, *arguments.passkey)
    sys.stdout.buffer.write((answer + "\n").encode())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception as error:  # a judge that fails says why, and the test shows it
        print("judge_passkeys: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)
