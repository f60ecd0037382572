#!/usr/bin/env python3
"""Sums the virtual key's traces written by quorvex2-keytraffic into one table.

    summarise.py DIR

DIR holds operations.tsv (operation, our outcome, fido2-token's outcome, fido2-token's command
lines, what the operation starts from and goes through, and for a row checked against
fido2-token the PINs each side typed, "ours/fido2-token") and, per operation,
<name>.ours.jsonl and <name>.fido2-token.jsonl: the key's trace, one JSON object per request,
answer, wait and power change. fido2-token may run several times for one operation (listing
passkeys: the sites, then each site's); its trace spans all of them.

What a trace gives and what is worked out:
- messages: every request and answer line is one CTAPHID message; a KEEPALIVE is not traced one
  by one, but each finished wait says how many it sent; PING and WINK answers are not traced and
  are counted with their requests; an INIT the key answers while busy has only its answer traced.
- bytes: the trace holds each CBOR body decoded; the body is encoded again (CTAP2 canonical, as
  both the clients and the key send it) to get the message's length, and from that the number of
  64-byte HID reports (57 bytes in the first, 59 in each continuation). Bytes are report bytes.
- key time: from a request to its answer, at the key (1 ms resolution); the part spent waiting
  for a touch or a finger (from "wait" to "waited") is the user's, the rest the key's own.
- checks, for the rows that name the PINs typed: ours needs no more CTAPHID messages (to and
  from the key) than fido2-token for the same result, else the requests ours sends beyond
  fido2-token's are named; and ours asks for exactly one key agreement per PIN typed.
"""
import collections
import json
import math
import os
import re
import sys

REPORT_SIZE = 64
INIT_PAYLOAD = 57
CONTINUATION_PAYLOAD = 59
INIT_NONCE = 8
INIT_ANSWER = 17
KEEPALIVE_PAYLOAD = 1
KINDS = ["INIT", "CBOR", "CANCEL", "KEEPALIVE", "ERROR", "PING", "WINK"]


def reports_for(payload_length):
    """The HID reports one CTAPHID message of this payload length takes."""
    if payload_length <= INIT_PAYLOAD:
        return 1
    return 1 + math.ceil((payload_length - INIT_PAYLOAD) / CONTINUATION_PAYLOAD)


def head_length(argument):
    """Bytes of a CBOR head (major type and argument) in shortest form."""
    if argument < 24:
        return 1
    if argument < 0x100:
        return 2
    if argument < 0x10000:
        return 3
    if argument < 0x100000000:
        return 5
    return 9


INTEGER_TEXT = re.compile(r"^-?\d+$")
BYTES_TEXT = re.compile(r"^h'([0-9a-fA-F]*)'$")


def integer_length(value):
    return head_length(value if value >= 0 else -1 - value)


def text_length(text):
    """A JSON string of the trace: a byte string h'..', a simple value, or a text string."""
    as_bytes = BYTES_TEXT.match(text)
    if as_bytes:
        size = len(as_bytes.group(1)) // 2
        return head_length(size) + size
    if text == "undefined" or re.match(r"^simple\(\d+\)$", text):
        return 1
    if text == "float":
        return 9  # the trace drops the width; the widest is counted
    size = len(text.encode("utf-8"))
    return head_length(size) + size


def map_key_length(key):
    """The trace writes integer map keys as their decimal text."""
    if INTEGER_TEXT.match(key):
        return integer_length(int(key))
    size = len(key.encode("utf-8"))
    return head_length(size) + size


def cbor_length(value):
    """The encoded length of a CBOR value as the key's trace renders it."""
    if value is None or isinstance(value, bool):
        return 1
    if isinstance(value, int):
        return integer_length(value)
    if isinstance(value, str):
        return text_length(value)
    if isinstance(value, list):
        return head_length(len(value)) + sum(cbor_length(item) for item in value)
    if isinstance(value, dict):
        return head_length(len(value)) + sum(map_key_length(k) + cbor_length(v) for k, v in value.items())
    raise ValueError("no CBOR value: %r" % (value,))


def body_length(line):
    """The CBOR body after the command or status byte; a trace "null" is an empty body."""
    body = line.get("cbor")
    if body is None:
        return 0
    prefix = "invalid CBOR: "
    if isinstance(body, str) and body.startswith(prefix):
        return len(body[len(prefix):]) // 2
    return cbor_length(body)


CLIENT_PIN = {1: "getRetries", 2: "getKeyAgreement", 3: "setPIN", 4: "changePIN", 5: "getPINToken",
              7: "getUVRetries"}
FINGERPRINT = {1: "enrollBegin", 2: "enrollCaptureNextSample", 3: "cancelCurrentEnrollment",
               4: "enumerateEnrollments", 5: "setFriendlyName", 6: "removeEnrollment",
               7: "getFingerprintSensorInfo", 240: "enumerate(0xF0)", 242: "fingerprintRetries(0xF2)"}


def request_name(line):
    """A short name of a request: the CTAPHID command, or the CTAP2 command and subcommand."""
    if line.get("hid") != "CBOR":
        return line.get("hid", "?")
    body = line.get("cbor") if isinstance(line.get("cbor"), dict) else {}
    name = line.get("name", line.get("command", "?"))
    if line.get("command") == "0x06":
        return CLIENT_PIN.get(body.get("2"), "clientPIN")
    if line.get("subCommand"):  # passkey management, on either command byte
        return line["subCommand"]
    if line.get("command") == "0x40":
        if body.get("6") is True:
            return "getModality"
        return FINGERPRINT.get(body.get("2"), "fingerprint")
    return name


class Traffic:
    """The sums of one trace."""

    def __init__(self):
        self.requests = collections.Counter()  # kind -> messages to the key
        self.answers = collections.Counter()  # kind -> messages from the key
        self.payload_out = 0
        self.payload_in = 0
        self.reports_out = 0
        self.reports_in = 0
        self.key_ms = 0
        self.user_ms = 0
        self.sequence = []  # request names in order

    def send(self, kind, payload_length):
        self.requests[kind] += 1
        self.payload_out += payload_length
        self.reports_out += reports_for(payload_length)

    def receive(self, kind, payload_length, times=1):
        self.answers[kind] += times
        self.payload_in += payload_length * times
        self.reports_in += reports_for(payload_length) * times

    @property
    def messages_out(self):
        return sum(self.requests.values())

    @property
    def messages_in(self):
        return sum(self.answers.values())

    @property
    def bytes_out(self):
        return self.reports_out * REPORT_SIZE

    @property
    def bytes_in(self):
        return self.reports_in * REPORT_SIZE

    @property
    def busy_ms(self):
        return self.key_ms - self.user_ms


def request_payload(line):
    kind = line.get("hid")
    if kind == "INIT":
        return INIT_NONCE
    if kind == "CBOR":
        return 1 + body_length(line) if "command" in line else 0
    if kind == "PING":
        return line.get("length", 0)
    return 0


def answer_payload(line):
    kind = line.get("hid")
    if kind == "INIT":
        return INIT_ANSWER
    if kind == "CBOR":
        return 1 + body_length(line) if "status" in line else 0
    if kind == "ERROR":
        return 1
    return 0


def sum_trace(lines):
    traffic = Traffic()
    asked_at = {}  # channel -> time of its request still unanswered
    waiting_since = None
    for line in lines:
        direction = line.get("dir")
        kind = line.get("hid")
        channel = line.get("cid")
        if direction == "request":
            traffic.send(kind, request_payload(line))
            traffic.sequence.append(request_name(line))
            if kind in ("PING", "WINK"):
                traffic.receive(kind, request_payload(line))
            elif kind in ("INIT", "CBOR"):
                asked_at[channel] = line["t"]
        elif direction == "answer":
            if line.get("silent") or line.get("fault") in ("silence", "unplug"):
                asked_at.pop(channel, None)
                continue
            if kind == "INIT" and channel not in asked_at:
                traffic.send("INIT", INIT_NONCE)
                traffic.sequence.append("INIT")
            traffic.receive(kind, answer_payload(line))
            if channel in asked_at:
                traffic.key_ms += line["t"] - asked_at.pop(channel)
        elif direction == "wait":
            waiting_since = line["t"]
        elif direction == "waited":
            traffic.receive("KEEPALIVE", KEEPALIVE_PAYLOAD, line.get("keepalives", 0))
            if waiting_since is not None:
                traffic.user_ms += line["t"] - waiting_since
                waiting_since = None
    return traffic


def read_trace(path):
    with open(path, encoding="utf-8") as trace:
        return [json.loads(text) for text in trace if text.strip()]


def read_operations(folder):
    """(name, our outcome, fido2-token's outcome, fido2-token's command lines, scope, PINs typed)
    per operation; PINs typed is "-" for a row not checked against fido2-token."""
    with open(os.path.join(folder, "operations.tsv"), encoding="utf-8") as table:
        rows = [line.rstrip("\n").split("\t") for line in table if line.strip()]
    return [tuple(row + ["-"] * (6 - len(row))) for row in rows]


def file_base(name):
    return name.replace(" ", "-")


def traffic_of(folder, operation, side, outcome):
    """The sums of a side's trace, or None when that side did not do the operation."""
    path = os.path.join(folder, "%s.%s.jsonl" % (file_base(operation), side))
    if outcome != "ok" or not os.path.exists(path):
        return None
    return sum_trace(read_trace(path))


def key_time(traffic):
    return "%d+%d" % (traffic.busy_ms, traffic.user_ms)


def figures(traffic, outcome):
    """The three figure cells of one side."""
    if traffic is None:
        return ["n/a", "", ""] if outcome.startswith("n/a") else ["FAILED", "", ""]
    return ["%d/%d" % (traffic.messages_out, traffic.messages_in), "%d/%d" % (traffic.bytes_out, traffic.bytes_in),
            key_time(traffic)]


def kinds_cell(traffic):
    if traffic is None:
        return "-"
    parts = ["%s %d/%d" % (kind, traffic.requests[kind], traffic.answers[kind]) for kind in KINDS
             if traffic.requests[kind] or traffic.answers[kind]]
    parts.append("payload %d/%d B" % (traffic.payload_out, traffic.payload_in))
    return ", ".join(parts)


def compress(names):
    """Request names in order, runs of one name written once with a count."""
    out = []
    for name in names:
        if out and out[-1][0] == name:
            out[-1][1] += 1
        else:
            out.append([name, 1])
    return " ".join(name if count == 1 else "%s x%d" % (name, count) for name, count in out)


def notes_of(ours_outcome, token_outcome, command):
    notes = []
    if ours_outcome != "ok":
        notes.append("ours " + ours_outcome)
    if command != "-":
        notes.append(command)
    if token_outcome != "ok":
        notes.append("fido2-token " + token_outcome)
    return "; ".join(notes)


KEY_AGREEMENT = "getKeyAgreement"


def extra_requests(ours, token):
    """The requests ours sends beyond fido2-token's, by name, in the order ours sends them."""
    extra = collections.Counter(ours.sequence) - collections.Counter(token.sequence)
    named = []
    for name in ours.sequence:
        if name in extra and name not in named:
            named.append(name)
    return ["%s x%d" % (name, extra[name]) if extra[name] > 1 else name for name in named]


def check(ours, token, pins):
    """The verdict on a row checked against fido2-token, as one line: ours no more messages (to
    and from the key) than fido2-token, else the extra requests; one key agreement per PIN typed."""
    ours_pins, token_pins = (int(count) for count in pins.split("/"))
    messages_met = ours.messages_out <= token.messages_out and ours.messages_in <= token.messages_in
    messages = "messages %d/%d, fido2-token %d/%d: %s" % (
        ours.messages_out, ours.messages_in, token.messages_out, token.messages_in,
        "met" if messages_met else "NOT met, extra requests: " + (", ".join(extra_requests(ours, token)) or "none"))
    agreements = ours.sequence.count(KEY_AGREEMENT)
    agreements_met = agreements == ours_pins
    keys = "key agreements %d for %d PIN(s) typed: %s (fido2-token %d for %d)" % (
        agreements, ours_pins, "met" if agreements_met else "NOT met", token.sequence.count(KEY_AGREEMENT), token_pins)
    return messages_met and agreements_met, "%s; %s" % (messages, keys)


def render(rows, header):
    widths = [max(len(str(row[column])) for row in rows + [header]) for column in range(len(header))]
    lines = [" | ".join(str(cell).ljust(width) for cell, width in zip(header, widths)).rstrip()]
    lines.append("-+-".join("-" * width for width in widths))
    for row in rows:
        lines.append(" | ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
    return "\n".join(lines)


def summarise(folder):
    main_rows, kind_rows, sequences, scopes, checks = [], [], [], [], []
    for operation, ours_outcome, token_outcome, command, scope, pins in read_operations(folder):
        scopes.append("%-24s %s" % (operation, scope))
        ours = traffic_of(folder, operation, "ours", ours_outcome)
        token = traffic_of(folder, operation, "fido2-token", token_outcome)
        main_rows.append([operation] + figures(ours, ours_outcome) + figures(token, token_outcome) +
                         [notes_of(ours_outcome, token_outcome, command)])
        kind_rows.append([operation, kinds_cell(ours), kinds_cell(token)])
        for side, traffic in (("ours", ours), ("fido2-token", token)):
            if traffic is not None:
                sequences.append("%-24s %-12s %s" % (operation, side, compress(traffic.sequence)))
        if pins != "-":
            verdict = check(ours, token, pins)[1] if ours is not None and token is not None else "not checked: a side did not complete"
            checks.append("%-24s %s" % (operation, verdict))
    header = ["operation", "ours: msgs out/in", "bytes out/in", "key ms busy+user", "fido2-token: msgs out/in",
              "bytes out/in", "key ms busy+user", "notes"]
    return "\n".join([
        render(main_rows, header), "",
        "msgs: CTAPHID messages to/from the key; bytes: 64-byte HID reports; key ms: request to answer at the key,",
        "its own processing + waiting for the user's touch or finger (1 ms resolution).", "",
        "Messages by CTAPHID command (requests/answers) and payload bytes (to/from the key):",
        render(kind_rows, ["operation", "ours", "fido2-token"]), "",
        "Requests in order:", "\n".join(sequences), ""] + ([
        "Checks against fido2-token (no more messages out/in for the same result; one key agreement per PIN typed):",
        "\n".join(checks), ""] if checks else []) + [
        "Each side starts on a fresh virtual key (the user's finger and touch come by themselves):",
        "\n".join(scopes)])


def main(arguments):
    if len(arguments) != 2:
        sys.stderr.write("usage: summarise.py DIR\n")
        return 2
    print(summarise(arguments[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
