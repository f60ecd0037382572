#!/usr/bin/env python3
"""Checks that the build holds the program's layers.

Each case compiles a one-line source as if it were a file of a layer (with the compile command
the build uses for a real source of that layer, from compile_commands.json) that includes one
header. An include that climbs or skips a layer must fail with "No such file"; one the layer may
make must compile, which shows the check itself can tell the two apart.
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

# layer: a real source file of it, relative to the source tree
LAYER_SOURCES = {
    "platform": "platform/linux/hidraw.cpp",
    "authn": "classes/authn/ctapcommand.cpp",
    "core": "classes/core/workers.cpp",
    "scene": "classes/scene/node.cpp",
    "screens": "classes/screens/navigation.cpp",
    "app": "classes/app/appdelegate.cpp",
}

# (layer, header, may include it)
CASES = [
    ("platform", "ctapcommand.h", False),
    ("authn", "hiddevice.h", True),
    ("authn", "sharedstate.h", False),
    ("authn", "QObject", False),
    ("core", "ctapcommand.h", True),
    ("core", "appdelegate.h", False),
    ("core", "navigation.h", False),
    ("core", "director.h", False),
    ("scene", "sharedstate.h", False),
    ("scene", "navigation.h", False),
    ("screens", "keywork.h", True),
    ("screens", "director.h", True),
    ("screens", "ctapcommand.h", False),
    ("screens", "hiddevice.h", False),
    ("screens", "appdelegate.h", False),
    ("app", "navigation.h", True),
    ("app", "devicemonitor.h", True),
    ("app", "authnmanager.h", False),
    ("app", "ctapcommand.h", False),
]


def compile_commands(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as handle:
        return {os.path.realpath(entry["file"]): entry for entry in json.load(handle)}


def command_for(entry, source, probe):
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if os.path.basename(words[0]) == "ccache":
        words = words[1:]
    result = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word == "-o":
            skip = True
            continue
        if word == "-c":
            continue
        if os.path.realpath(os.path.join(entry["directory"], word)) == source:
            continue
        result.append(word)
    return result + ["-fsyntax-only", probe]


def main():
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    commands = compile_commands(build_dir)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for layer, header, allowed in CASES:
            source = os.path.realpath(os.path.join(source_dir, LAYER_SOURCES[layer]))
            probe = os.path.join(scratch, f"{layer}_includes_{header.replace('.', '_')}.cpp")
            with open(probe, "w", encoding="utf-8") as handle:
                handle.write(f'#include "{header}"\n' if header.endswith(".h") else f"#include <{header}>\n")
            entry = commands[source]
            run = subprocess.run(command_for(entry, source, probe), cwd=entry["directory"],
                                 capture_output=True, text=True)
            missing = run.returncode != 0 and "No such file" in run.stderr
            ok = run.returncode == 0 if allowed else missing
            verdict = "ok" if ok else "WRONG"
            expected = "compiles" if allowed else "is refused"
            print(f"{verdict:5} {layer:8} including {header:16} {expected}")
            if not ok:
                failures += 1
                print(run.stderr.strip()[:2000])
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
