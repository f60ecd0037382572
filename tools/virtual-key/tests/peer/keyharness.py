"""Starts a virtual key for a peer check and drives it through its control socket.

The key runs as a child that gets SIGTERM when this process dies (and then unmounts); the
mount also carries FUSE's auto_unmount, so no mount outlives a killed check.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

PR_SET_PDEATHSIG = 1


def _mounted(directory):
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1].startswith(directory + "/") for line in mounts)


def _dies_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class ControlError(Exception):
    pass


class Key:
    def __init__(self, executable, *arguments):
        self.directory = tempfile.mkdtemp(prefix="virtual-key-peer-")
        self.process = subprocess.Popen(
            [executable, "run", "--dir", self.directory, *arguments],
            stdout=subprocess.PIPE, text=True, preexec_fn=_dies_with_parent)
        lines = {}
        while len(lines) < 3:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("virtual-key did not start")
            name, _, value = line.strip().partition(" ")
            lines[name] = value
        self.device = lines["device"]
        self.socket = lines["control"]
        self.hidraw = lines["hidraw"]

    def ctl(self, *words):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(60)
            connection.connect(self.socket)
            connection.sendall((" ".join(str(w) for w in words) + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answer += chunk
        text = answer.decode().rstrip("\n")
        if not text.startswith("ok"):
            raise ControlError("%s: %s" % (" ".join(str(w) for w in words), text))
        return text[3:]

    def state(self):
        return json.loads(self.ctl("state"))

    def close(self):
        try:
            self.ctl("quit")
            self.process.wait(timeout=60)
        except Exception:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        # A killed key's mount is undone by FUSE's auto-unmount helper, perhaps a moment later.
        for _ in range(200):
            if not _mounted(self.directory):
                shutil.rmtree(self.directory, ignore_errors=True)
                break
            time.sleep(0.01)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        status = self.close()
        # A key that ends badly (a sanitizer report, a crash) fails the check too.
        if exc_type is None and status != 0:
            raise AssertionError("virtual-key exited with status %r" % status)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise AssertionError("%s: expected %r, got %r" % (what, expected, actual))


def run_checks(checks, argv):
    """argv: the virtual-key executable, the group to run, then group-specific arguments."""
    executable, group, extra = argv[1], argv[2], argv[3:]
    if group not in checks:
        print("unknown group %s; groups: %s" % (group, ", ".join(sorted(checks))))
        return 2
    try:
        checks[group](executable, *extra)
    except Exception:
        traceback.print_exc()
        print("FAIL %s" % group)
        return 1
    print("PASS %s" % group)
    return 0


if __name__ == "__main__":
    sys.exit("a helper module, not a check")
