"""Checks of the trace summariser: python3 -m unittest discover -s bench/keytraffic -p '*_test.py'"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarise  # noqa: E402


class CborLengthTest(unittest.TestCase):
    # (as the key's trace renders the value, its canonical encoding)
    CASES = [
        (0, "00"), (23, "17"), (24, "1818"), (255, "18ff"), (256, "190100"), (65536, "1a00010000"),
        (-1, "20"), (-25, "3818"), (-7, "26"),
        (True, "f5"), (None, "f6"),
        ("h''", "40"), ("h'a2cf'", "42a2cf"), ("h'" + "00" * 32 + "'", "5820" + "00" * 32),
        ("FIDO_2_0", "48" + "00" * 8), ("", "60"),
        ([], "80"), ({}, "a0"),
        # integer keys are written as text by the trace; text keys stay text
        ({"1": 1, "2": 7}, "a201010207"),
        ({"-1": 1, "-2": "h'00'"}, "a2200121" + "4100"),
        ({"rk": True}, "a1" + "62726b" + "f5"),
        ({"242": 8}, "a1" + "18f2" + "08"),
        ({"7": [{"1": "h'aa8c'", "2": "finger0"}]}, "a1" + "07" + "81" + "a2" + "01" + "42aa8c" + "02" + "67" + "00" * 7),
    ]

    def test_lengths_match_the_canonical_encoding(self):
        for rendered, encoding in self.CASES:
            with self.subTest(rendered=rendered):
                self.assertEqual(summarise.cbor_length(rendered), len(bytes.fromhex(encoding)))

    def test_reports_split_at_the_packet_payloads(self):
        for length, reports in [(0, 1), (57, 1), (58, 2), (116, 2), (117, 3)]:
            with self.subTest(length=length):
                self.assertEqual(summarise.reports_for(length), reports)


class SumTraceTest(unittest.TestCase):
    # A client opens a channel, asks for the info, enrols one sample (the finger comes after
    # 200 ms and two keep-alives), cancels when nothing waits, and re-opens a channel while the
    # key is busy (only the answer is traced); one answer is lost to a "silence" fault.
    TRACE = [
        {"t": 10, "dir": "request", "cid": "ffffffff", "hid": "INIT"},
        {"t": 10, "dir": "answer", "cid": "ffffffff", "hid": "INIT", "channel": "00000001"},
        {"t": 11, "dir": "request", "cid": "00000001", "hid": "CBOR", "command": "0x04", "name": "getInfo", "cbor": None},
        {"t": 12, "dir": "answer", "cid": "00000001", "hid": "CBOR", "status": "0x00",
         "cbor": {"1": ["FIDO_2_0"], "3": "h'" + "00" * 16 + "'", "5": 1200}},
        {"t": 20, "dir": "request", "cid": "00000001", "hid": "CBOR", "command": "0x40",
         "cbor": {"1": 1, "2": 1, "4": 1, "5": "h'" + "00" * 16 + "'"}},
        {"t": 21, "dir": "wait", "cid": "00000001", "for": "finger"},
        {"t": 221, "dir": "waited", "cid": "00000001", "outcome": "finger", "keepalives": 2, "sampleStatus": 0},
        {"t": 223, "dir": "answer", "cid": "00000001", "hid": "CBOR", "status": "0x00",
         "cbor": {"4": "h'a2cf'", "5": 0, "6": 4}},
        {"t": 230, "dir": "request", "cid": "00000001", "hid": "CANCEL"},
        {"t": 231, "dir": "answer", "cid": "ffffffff", "hid": "INIT", "channel": "00000002"},
        {"t": 240, "dir": "request", "cid": "00000002", "hid": "CBOR", "command": "0x04", "name": "getInfo", "cbor": None},
        {"t": 241, "dir": "answer", "cid": "00000002", "hid": "CBOR", "fault": "silence"},
    ]

    def setUp(self):
        self.traffic = summarise.sum_trace(self.TRACE)

    def test_messages_by_kind(self):
        self.assertEqual(dict(self.traffic.requests), {"INIT": 2, "CBOR": 3, "CANCEL": 1})
        self.assertEqual(dict(self.traffic.answers), {"INIT": 2, "CBOR": 2, "KEEPALIVE": 2})

    def test_payload_and_report_bytes(self):
        get_info_answer = 1 + 1 + (1 + 1 + 9) + (1 + 17) + (1 + 3)
        enrol_begin = 1 + 1 + 2 + 2 + 2 + 18
        enrol_answer = 1 + 1 + (1 + 3) + 2 + 2
        self.assertEqual(self.traffic.payload_out, 8 + 1 + enrol_begin + 0 + 8 + 1)
        self.assertEqual(self.traffic.payload_in, 17 + get_info_answer + 2 * 1 + enrol_answer + 17)
        self.assertEqual(self.traffic.bytes_out, 6 * 64)
        self.assertEqual(self.traffic.bytes_in, 6 * 64)

    def test_key_time_splits_the_users_wait_from_the_keys_work(self):
        self.assertEqual(self.traffic.user_ms, 200)
        self.assertEqual(self.traffic.busy_ms, 0 + 1 + 3)

    def test_request_names_say_the_subcommand(self):
        self.assertEqual(self.traffic.sequence, ["INIT", "getInfo", "enrollBegin", "CANCEL", "INIT", "getInfo"])


def exchange(request):
    """A request the key answers at once, as the trace writes both: "INIT", a clientPIN
    sub-command by name, or a passkey management sub-command by name (command 0x41)."""
    pin_commands = {name: number for number, name in summarise.CLIENT_PIN.items()}
    if request == "INIT":
        asked = {"hid": "INIT", "cid": "ffffffff"}
    elif request in pin_commands:
        asked = {"hid": "CBOR", "cid": "00000001", "command": "0x06", "name": "clientPIN",
                 "cbor": {"1": 1, "2": pin_commands[request]}}
    else:
        asked = {"hid": "CBOR", "cid": "00000001", "command": "0x41", "name": "credentialManagement",
                 "subCommand": request, "cbor": {"1": 2}}
    answered = {"hid": asked["hid"], "cid": asked["cid"], "status": "0x00", "cbor": {}}
    return [dict(asked, t=0, dir="request"), dict(answered, t=0, dir="answer")]


def traffic_of(requests):
    return summarise.sum_trace([line for request in requests for line in exchange(request)])


class CheckTest(unittest.TestCase):
    # fido2-token deleting a passkey by its id; ours beside it as each case has it.
    TOKEN = ["INIT", "getKeyAgreement", "getPINToken", "deleteCredential"]
    CASES = [
        # (what, our requests, PINs typed "ours/fido2-token", met, what the verdict must name)
        ("the same requests", TOKEN, "1/1", True, ["messages 4/4, fido2-token 4/4: met",
                                                   "key agreements 1 for 1 PIN(s) typed: met"]),
        ("a listing before and after: the extra requests are named in our order",
         ["INIT", "getKeyAgreement", "getPINToken", "getCredsMetadata", "enumerateRPsBegin", "deleteCredential",
          "getCredsMetadata", "enumerateRPsBegin"], "1/1", False,
         ["NOT met, extra requests: getCredsMetadata x2, enumerateRPsBegin x2;", "key agreements 1 for 1"]),
        ("one request fewer but another in its place", ["getKeyAgreement", "getPINToken", "getRetries"], "1/1",
         True, ["messages 3/3, fido2-token 4/4: met"]),
        ("a second key agreement for one PIN", ["getKeyAgreement", "getKeyAgreement", "getPINToken"], "1/1", False,
         ["key agreements 2 for 1 PIN(s) typed: NOT met (fido2-token 1 for 1)"]),
    ]

    def test_verdicts(self):
        token = traffic_of(self.TOKEN)
        for what, ours, pins, met, named in self.CASES:
            with self.subTest(what):
                verdict_met, line = summarise.check(traffic_of(ours), token, pins)
                self.assertEqual(verdict_met, met, line)
                for text in named:
                    self.assertIn(text, line)


if __name__ == "__main__":
    unittest.main()
