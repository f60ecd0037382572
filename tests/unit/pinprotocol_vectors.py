#!/usr/bin/python3
# Known answers for PinProtocol (classes/authn/pinprotocol.*), computed by python-fido2's own
# PinProtocolV1 and PinProtocolV2 (Debian's python3-fido2 0.9.1), an implementation written
# independently of ours.
#
# The table between the "python-fido2 vectors" marker lines of pinprotocol_test.cpp is this
# script's output, pasted as it stands:
#   /usr/bin/python3 tests/unit/pinprotocol_vectors.py
# and the ctest pinprotocol_vectors_match runs
#   /usr/bin/python3 tests/unit/pinprotocol_vectors.py --check tests/unit/pinprotocol_test.cpp
# which fails when the pasted table and python-fido2's answers differ.
#
# Every input is fixed: the platform's private key (python-fido2 draws one in encapsulate, so
# ec.generate_private_key is replaced for the call), the key's key pair, the IV of protocol
# two (os.urandom is replaced while encrypt runs), the PIN, the message and the tokens.
import sys
from unittest import mock

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives.asymmetric import ec
from fido2 import cbor
from fido2.ctap2 import pin as fido_pin
from fido2.utils import int2bytes, sha256

PLATFORM_PRIVATE_KEY = bytes.fromhex("7f2b4c9a1d3e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeef")
KEY_PRIVATE_KEY = bytes.fromhex("1c0ffee0d15ea5e5b01dface5eed0fcafebabe0ddba11c0c0a0b1e55ed0ff1ce")
IV = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
TOKEN_IV = bytes.fromhex("5a5b5c5d5e5f60616263646566676869")
PIN = "1234"
MESSAGE = bytes(range(0x30, 0x30 + 32))  # stands for a clientDataHash
TOKEN_32 = bytes(range(0xC0, 0xC0 + 32))
TOKEN_16 = bytes(range(0xE0, 0xE0 + 16))

MARKER_BEGIN = "// ---- python-fido2 vectors (tests/unit/pinprotocol_vectors.py), begin"
MARKER_END = "// ---- python-fido2 vectors, end"


def private_key(secret):
    return ec.derive_private_key(int.from_bytes(secret, "big"), ec.SECP256R1(), default_backend())


def cose_point(key):
    numbers = key.public_key().public_numbers()
    return int2bytes(numbers.x, 32), int2bytes(numbers.y, 32)


def encrypt_with_iv(protocol, secret, plaintext, iv):
    with mock.patch.object(fido_pin.os, "urandom", lambda n: iv[:n]):
        return protocol.encrypt(secret, plaintext)


def vectors(protocol):
    key_x, key_y = cose_point(private_key(KEY_PRIVATE_KEY))
    with mock.patch.object(fido_pin.ec, "generate_private_key", lambda *args: private_key(PLATFORM_PRIVATE_KEY)):
        key_agreement, secret = protocol.encapsulate({1: 2, 3: -25, -1: 1, -2: key_x, -3: key_y})
    padded_pin = fido_pin._pad_pin(PIN)
    pin_hash = sha256(PIN.encode())[:16]
    padded_pin_enc = encrypt_with_iv(protocol, secret, padded_pin, IV)
    pin_hash_enc = encrypt_with_iv(protocol, secret, pin_hash, IV)
    # The key's side of getPinToken: the token under the shared secret, with an IV of its own.
    token_enc = encrypt_with_iv(protocol, secret, TOKEN_32, TOKEN_IV)
    token = protocol.validate_token(protocol.decrypt(secret, token_enc))
    assert protocol.decrypt(secret, padded_pin_enc) == padded_pin
    if protocol.VERSION == 1:
        short_token_enc = protocol.encrypt(secret, TOKEN_16)
        short_token = protocol.validate_token(protocol.decrypt(secret, short_token_enc))
    else:
        short_token_enc = b""
        short_token = b""
    return [
        ("version", protocol.VERSION),
        ("coseKey", cbor.encode(key_agreement)),
        ("sharedSecret", secret),
        ("iv", IV if protocol.VERSION == 2 else b""),
        ("paddedPinEnc", padded_pin_enc),
        ("pinHashEnc", pin_hash_enc),
        # setPin's pinUvAuthParam: authenticate(shared secret, newPinEnc).
        ("secretAuth", protocol.authenticate(secret, padded_pin_enc)),
        # changePin's: authenticate(shared secret, newPinEnc || pinHashEnc).
        ("changeAuth", protocol.authenticate(secret, padded_pin_enc + pin_hash_enc)),
        ("tokenEnc", token_enc),
        ("token", token),
        ("tokenAuth", protocol.authenticate(token, MESSAGE)),
        ("shortTokenEnc", short_token_enc),
        ("shortToken", short_token),
    ]


def cxx_bytes(name, value):
    return "    .%s = \"%s\"," % (name, value.hex())


def table():
    key_x, key_y = cose_point(private_key(KEY_PRIVATE_KEY))
    lines = [
        MARKER_BEGIN,
        "const char kPlatformPrivateKey[] = \"%s\";" % PLATFORM_PRIVATE_KEY.hex(),
        "const char kKeyPrivateKey[] = \"%s\";" % KEY_PRIVATE_KEY.hex(),
        "const char kKeyX[] = \"%s\";" % key_x.hex(),
        "const char kKeyY[] = \"%s\";" % key_y.hex(),
        "const char kPaddedPin[] = \"%s\";" % fido_pin._pad_pin(PIN).hex(),
        "const char kPinHash[] = \"%s\";" % sha256(PIN.encode())[:16].hex(),
        "const char kMessage[] = \"%s\";" % MESSAGE.hex(),
        "",
        "const KnownAnswers kKnownAnswers[] = {",
    ]
    for protocol in (fido_pin.PinProtocolV1(), fido_pin.PinProtocolV2()):
        lines.append("  {")
        for name, value in vectors(protocol):
            lines.append("    .%s = %d," % (name, value) if isinstance(value, int) else cxx_bytes(name, value))
        lines.append("  },")
    lines += ["};", MARKER_END]
    return "\n".join(lines) + "\n"


def pasted_table(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    begin = text.index(MARKER_BEGIN)
    end = text.index(MARKER_END, begin) + len(MARKER_END) + 1
    return text[begin:end]


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        if pasted_table(argv[2]) != table():
            sys.stderr.write("the table in %s differs from python-fido2's answers:\n%s" % (argv[2], table()))
            return 1
        return 0
    sys.stdout.write(table())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
