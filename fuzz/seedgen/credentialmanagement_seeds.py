#!/usr/bin/env python3
"""Writes the seeds of fuzz_credentialmanagement: the answers a key with passkeys gives to each
operation of the target, in the layout of fuzzkey.h (a kind byte, an operation byte, then each
answer as a two-byte length and the status byte with its CBOR body). The standard command's
answers are played by a standard key (kind 1), the prototype command's by another maker's
prototype key (kind 2) and by its older firmware that speaks PIN protocol one (kind 3).

    fuzz/seedgen/credentialmanagement_seeds.py [OUTPUT_DIRECTORY]

The default directory is fuzz/corpus/fuzz_credentialmanagement. The CBOR is written here with
definite lengths and the shortest heads, keys in canonical order, as keys send it.
"""

import hashlib
import os
import struct
import sys


def head(major, argument):
    if argument < 24:
        return bytes([major << 5 | argument])
    for info, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if argument < 1 << (8 * width):
            return bytes([major << 5 | info]) + argument.to_bytes(width, "big")
    raise ValueError(argument)


def cbor(value):
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return head(0, value) if value >= 0 else head(1, -1 - value)
    if isinstance(value, bytes):
        return head(2, len(value)) + value
    if isinstance(value, str):
        encoded = value.encode("utf-8", "surrogateescape")
        return head(3, len(encoded)) + encoded
    if isinstance(value, dict):
        items = sorted((cbor(key), cbor(item)) for key, item in value.items())
        items.sort(key=lambda pair: len(pair[0]))
        return head(5, len(items)) + b"".join(key + item for key, item in items)
    raise TypeError(value)


def answer(status, body=None):
    return bytes([status]) + (cbor(body) if body is not None else b"")


# The kind bytes of fuzzkey.h.
STANDARD_KEY = 1
OTHER_PROTOTYPE = 2
OLDER_PROTOTYPE = 3
# The operation byte's passkey row: the operation alone for 0x0A, plus 6 for 0x41.
PREVIEW_ROW = 6


def framed(operation, answers, kind=STANDARD_KEY):
    return bytes([kind, operation]) + b"".join(struct.pack(">H", len(item)) + item for item in answers)


PUBLIC_KEY = {1: 2, 3: -7, -1: 1, -2: bytes(32), -3: bytes(32)}
SITES = [("example.com", "Example"), ("login.example.org", None), ("b\u00fccher.example", "B\u00fccher")]


def rp_hash(rp_id):
    return hashlib.sha256(rp_id.encode()).digest()


def site(index, total=None):
    rp_id, name = SITES[index]
    rp = {"id": rp_id}
    if name is not None:
        rp["name"] = name
    body = {3: rp, 4: rp_hash(rp_id)}
    if total is not None:
        body[5] = total
    return answer(0, body)


def account(number, total=None, name=True):
    user = {"id": bytes([0x75, number])}
    if name:
        user["name"] = "user%d@example.com" % number
        user["displayName"] = "User %d" % number
    body = {
        6: user,
        7: {"id": bytes([0xC0 + number]) * 16, "type": "public-key"},
        8: PUBLIC_KEY,
        10: 2,
    }
    if total is not None:
        body[9] = total
    return answer(0, body)


def seeds():
    metadata = answer(0, {1: 4, 2: 21})
    store = [
        metadata,
        site(0, 3), site(1), site(2),
        account(1, 2), account(2, name=False),
        account(3, 1),
        account(4, 1),
    ]
    return {
        "metadata": framed(0, [metadata]),
        "sites": framed(1, [site(0, 3), site(1), site(2)]),
        "sites-none": framed(1, [answer(0x2E)]),
        "accounts": framed(2, [account(1, 3), account(2), account(3, name=False)]),
        "accounts-none": framed(2, [answer(0x2E)]),
        "store": framed(3, store),
        "store-preview": framed(PREVIEW_ROW + 3, store, OTHER_PROTOTYPE),
        "store-older-prototype": framed(PREVIEW_ROW + 3, store, OLDER_PROTOTYPE),
        "store-empty": framed(3, [answer(0, {1: 0, 2: 25}), answer(0x2E)]),
        "store-token-refused": framed(3, [answer(0x33)]),
        "delete": framed(4, [answer(0)]),
        "delete-unknown": framed(4, [answer(0x2E)]),
        "update": framed(5, [answer(0)]),
        "update-permission": framed(5, [answer(0x40)]),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "corpus", "fuzz_credentialmanagement")
    directory = sys.argv[1] if len(sys.argv) > 1 else default
    os.makedirs(directory, exist_ok=True)
    for name, content in seeds().items():
        with open(os.path.join(directory, name), "wb") as seed:
            seed.write(content)
    print("%d seeds in %s" % (len(seeds()), os.path.normpath(directory)))


if __name__ == "__main__":
    main()
