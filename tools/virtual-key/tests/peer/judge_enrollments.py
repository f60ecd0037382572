"""Reads and writes a key's fingerprints with a client we did not write, for tests that check
the program's work against it (and its reading of the client's work).

    judge_enrollments.py python-fido2 list  DEVICE PIN
    judge_enrollments.py python-fido2 enrol DEVICE PIN NAME
    judge_enrollments.py fido2-token --shim SHIM --hidraw FILE list  DEVICE PIN
    judge_enrollments.py fido2-token --shim SHIM --hidraw FILE enrol DEVICE PIN NAME

list prints the enrolments as JSON, [{"id": hex, "name": text}], in the key's order (a nameless
one has the name ""); enrol enrols one fingerprint, names it, and prints its id in hex. The key
must answer finger waits by itself (auto-finger). python-fido2 manages fingerprints through
command 0x09 with a PIN protocol two token that has the bio enrolment permission; Debian 12's
fido2-token does so only through 0x40, so it is for keys of the preview form. fido2-token needs
the preload shim that makes the key's FUSE file (--hidraw) pass for a character device.
Exit status 0 on success, 1 on any failure (told on stderr).
"""
import argparse
import base64
import json
import os
import subprocess
import sys


def python_fido2_session(device_path, pin):
    from fido2.ctap2 import Ctap2
    from fido2.ctap2.bio import FPBioEnrollment
    from fido2.ctap2.pin import ClientPin, PinProtocolV2
    from fido2.hid import open_device

    device = open_device(device_path)
    ctap = Ctap2(device)
    protocol = PinProtocolV2()
    token = ClientPin(ctap, protocol).get_pin_token(pin, ClientPin.PERMISSION.BIO_ENROLL)
    return device, FPBioEnrollment(ctap, protocol, token)


def python_fido2_list(device_path, pin):
    from fido2.ctap import CtapError
    from fido2.ctap2.bio import BioEnrollment, FPBioEnrollment

    device, bio = python_fido2_session(device_path, pin)
    try:
        # enumerate_enrollments of python-fido2 0.9 cannot read a nameless template, so the
        # answer is read as the key gave it.
        infos = bio._call(FPBioEnrollment.CMD.ENUMERATE_ENROLLMENTS)[BioEnrollment.RESULT.TEMPLATE_INFOS]
    except CtapError as error:
        if error.code != CtapError.ERR.INVALID_OPTION:  # what a key with no enrolments answers
            raise
        infos = []
    finally:
        device.close()
    return [{"id": bytes(info[1]).hex(), "name": info.get(2, "")} for info in infos]


def python_fido2_enrol(device_path, pin, name):
    device, bio = python_fido2_session(device_path, pin)
    try:
        context = bio.enroll()
        while context.capture() is None:
            pass
        bio.set_name(context.template_id, name)
        return bytes(context.template_id).hex()
    finally:
        device.close()


class FidoToken:
    def __init__(self, shim, hidraw):
        self.environment = dict(os.environ, LD_PRELOAD=shim, VIRTUAL_KEY_CHARDEV=hidraw)

    def run(self, device_path, pin, *arguments, empty_list_error=None):
        # Without a terminal fido2-token reads the PIN from stdin; a session of its own keeps it
        # from finding ours.
        result = subprocess.run(["fido2-token", *arguments, device_path], input=(pin + "\n").encode(),
                                capture_output=True, env=self.environment, start_new_session=True, timeout=120)
        if result.returncode != 0 and empty_list_error and empty_list_error in result.stderr:
            return b""
        if result.returncode != 0:
            raise RuntimeError("fido2-token %s failed (%d): %s%s" % (
                " ".join(arguments), result.returncode, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace")))
        return result.stdout

    def list(self, device_path, pin):
        # One line per template: its index, ": ", its id in base64, a space, its name. A nameless
        # template's name is printed as "(null)" (printf of a null string), read here as "".
        # A key with no enrolments answers the enumeration with CTAP2_ERR_INVALID_OPTION, which
        # fido2-token reports as a failure.
        output = self.run(device_path, pin, "-L", "-e",
                          empty_list_error=b"fido_bio_dev_get_template_array: FIDO_ERR_INVALID_OPTION")
        enrolments = []
        for line in output.decode().splitlines():
            if not line:
                continue
            _, separator, rest = line.partition(": ")
            template_id, _, name = rest.partition(" ")
            if not separator or not template_id:
                raise RuntimeError("fido2-token -L -e printed an unexpected line: %r" % line)
            enrolments.append({"id": base64.b64decode(template_id).hex(), "name": "" if name == "(null)" else name})
        return enrolments

    def enrol(self, device_path, pin, name):
        # fido2-token does not print the new template's id: it is the one the list gained.
        before = {e["id"] for e in self.list(device_path, pin)}
        self.run(device_path, pin, "-S", "-e")
        added = [e["id"] for e in self.list(device_path, pin) if e["id"] not in before]
        if len(added) != 1:
            raise RuntimeError("the enrolment added %d templates, not one" % len(added))
        template_id = base64.b64encode(bytes.fromhex(added[0])).decode()
        self.run(device_path, pin, "-S", "-e", "-i", template_id, "-n", name)
        return added[0]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("tool", choices=["python-fido2", "fido2-token"])
    parser.add_argument("--shim", help="the preload shim, for fido2-token")
    parser.add_argument("--hidraw", help="the key's FUSE file, for fido2-token")
    parser.add_argument("command", choices=["list", "enrol"])
    parser.add_argument("device")
    parser.add_argument("pin")
    parser.add_argument("name", nargs="?")
    arguments = parser.parse_args(argv)
    if arguments.command == "enrol" and arguments.name is None:
        parser.error("enrol needs a NAME")
    if arguments.tool == "fido2-token":
        if not arguments.shim or not arguments.hidraw:
            parser.error("fido2-token needs --shim and --hidraw")
        token = FidoToken(arguments.shim, arguments.hidraw)
        list_enrolments, enrol = token.list, token.enrol
    else:
        list_enrolments, enrol = python_fido2_list, python_fido2_enrol

    if arguments.command == "list":
        answer = json.dumps(list_enrolments(arguments.device, arguments.pin), ensure_ascii=False)
    else:
        answer = enrol(arguments.device, arguments.pin, arguments.name)
    sys.stdout.buffer.write((answer + "\n").encode())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Exception as error:  # a judge that fails says why, and the test shows it
        print("judge_enrollments: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)
