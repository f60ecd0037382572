#!/usr/bin/env python3
"""Checks that the build holds the program's layers.

Each probe compiles a one-line source as if it were a file of a layer (with the compile command
the build uses for a real source of that layer, from compile_commands.json) that includes one
header. An include that climbs or skips a layer must fail with "No such file"; one the layer may
make must compile, which shows the check itself can tell the two apart.

A quoted include with a folder in it ("../authn/keyprofile.h") is looked for first beside the
file that makes it, so it can reach another layer's folder whatever the include path holds. The
sources and headers of every layer are scanned for such includes: one that lands in a layer the
includer may not include fails. The scan is first shown to catch planted ones in a tiny tree.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# layer: its folder, relative to the source tree (the tools are outside the ladder)
LAYER_FOLDERS = {
    "platform": "platform",
    "authn": "classes/authn",
    "core": "classes/core",
    "lang": "classes/lang",
    "scene": "classes/scene",
    "screens": "classes/screens",
    "app": "classes/app",
    "proj.linux": "proj.linux",
}

# layer: the other layers it may include
MAY_INCLUDE = {
    "platform": set(),
    "authn": {"platform"},
    "core": {"authn", "platform"},
    "lang": set(),
    "scene": {"lang"},
    "screens": {"core", "scene", "lang"},
    "app": {"screens", "core", "lang", "platform"},
    "proj.linux": {"app"},
}

# layer: a real source file of it, relative to the source tree
LAYER_SOURCES = {
    "platform": "platform/linux/hidraw.cpp",
    "authn": "classes/authn/ctapcommand.cpp",
    "core": "classes/core/keywork.cpp",
    "lang": "classes/lang/catalog.cpp",
    "scene": "classes/scene/node.cpp",
    "screens": "classes/screens/navigation.cpp",
    "app": "classes/app/appdelegate.cpp",
    "proj.linux": "proj.linux/main.cpp",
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
    ("core", "catalog.h", False),
    ("lang", "plural.h", True),
    ("lang", "sharedstate.h", False),
    ("lang", "director.h", False),
    ("lang", "QWidget", False),
    ("scene", "sharedstate.h", False),
    ("scene", "navigation.h", False),
    ("scene", "catalog.h", True),
    ("screens", "keywork.h", True),
    ("screens", "director.h", True),
    ("screens", "ctapcommand.h", False),
    ("screens", "hiddevice.h", False),
    ("screens", "appdelegate.h", False),
    ("screens", "catalog.h", True),
    ("app", "navigation.h", True),
    ("app", "devicemonitor.h", True),
    ("app", "authnmanager.h", False),
    ("app", "ctapcommand.h", False),
    ("app", "catalog.h", True),
    ("app", "language.h", True),
    ("proj.linux", "launch.h", True),
    ("proj.linux", "instancelock.h", False),
    ("proj.linux", "access.h", False),
    ("proj.linux", "navigation.h", False),
]

# The tiny tree the scan is tried on: a header in most layers, and the generated build constants
# where the build writes them (reached through an include directory, never beside a source).
SCAN_FIXTURE = [
    "platform/hiddevice.h",
    "platform/instancelock.h",
    "classes/authn/keyprofile.h",
    "classes/core/keywork.h",
    "classes/lang/catalog.h",
    "classes/scene/director.h",
    "classes/app/appdelegate.h",
    "classes/app/launch.h",
    "build/generated/quorvex/buildconstants.h",
]

# (includer, quoted include planted in it, caught by the scan)
SCAN_CASES = [
    ("classes/screens/listscene.cpp", "../authn/keyprofile.h", True),
    ("classes/core/keywork.cpp", "../app/appdelegate.h", True),
    ("classes/core/keywork.cpp", "../lang/catalog.h", True),
    ("classes/lang/catalog.cpp", "../core/keywork.h", True),
    ("classes/screens/listscene.cpp", "../lang/catalog.h", False),
    ("proj.linux/main.cpp", "../platform/instancelock.h", True),
    ("platform/linux/hidraw.cpp", "../../classes/authn/keyprofile.h", True),
    ("classes/screens/menuscene.h", "../scene/../authn/keyprofile.h", True),
    ("classes/screens/menuscene.h", "../scene/director.h", False),
    ("classes/app/appdelegate.cpp", "../core/keywork.h", False),
    ("proj.linux/main.cpp", "../classes/app/launch.h", False),
    ("platform/linux/hidraw.cpp", "../hiddevice.h", False),
    ("classes/app/appdelegate.cpp", "quorvex/buildconstants.h", False),
]

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl")
QUOTED_INCLUDE_WITH_FOLDER = re.compile(r'\s*#\s*include\s*"([^"]*/[^"]*)"')


def layer_of(tree, path):
    relative = os.path.relpath(path, tree)
    for layer, folder in LAYER_FOLDERS.items():
        if relative == folder or relative.startswith(folder + os.sep):
            return layer
    return None


def scan_relative_includes(tree):
    """{layer: (files scanned, ["file:line: include reaches layer", ...])}"""
    results = {}
    for layer, folder in LAYER_FOLDERS.items():
        scanned = 0
        wrong = []
        for root, folders, names in os.walk(os.path.join(tree, folder)):
            folders.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                scanned += 1
                includer = os.path.join(root, name)
                with open(includer, encoding="utf-8", errors="replace") as handle:
                    lines = handle.read().splitlines()
                for number, line in enumerate(lines, 1):
                    match = QUOTED_INCLUDE_WITH_FOLDER.match(line)
                    if not match:
                        continue
                    target = os.path.normpath(os.path.join(root, match.group(1)))
                    if not os.path.isfile(target):
                        continue
                    reached = layer_of(tree, target)
                    if reached is None or reached == layer or reached in MAY_INCLUDE[layer]:
                        continue
                    wrong.append(f'{os.path.relpath(includer, tree)}:{number}: "{match.group(1)}" reaches {reached}')
        results[layer] = (scanned, wrong)
    return results


def check_scan_cases():
    failures = 0
    for includer, include, caught_expected in SCAN_CASES:
        with tempfile.TemporaryDirectory() as tree:
            for path in SCAN_FIXTURE + [includer]:
                os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
                with open(os.path.join(tree, path), "a", encoding="utf-8") as handle:
                    if path == includer:
                        handle.write(f'#include "{include}"\n')
            wrong = [line for _, found in scan_relative_includes(tree).values() for line in found]
        ok = bool(wrong) == caught_expected
        verdict = "ok" if ok else "WRONG"
        expected = "is caught" if caught_expected else "passes"
        print(f"{verdict:5} scan       {includer} including \"{include}\" {expected}")
        if not ok:
            failures += 1
            print("\n".join(wrong) or "nothing caught")
    return failures


def check_tree(source_dir):
    failures = 0
    for layer, (scanned, wrong) in scan_relative_includes(source_dir).items():
        verdict = "ok" if scanned and not wrong else "WRONG"
        print(f"{verdict:5} {layer:10} relative includes of its {scanned} files follow the ladder")
        if verdict != "ok":
            failures += 1
            print("\n".join(wrong) or "no sources found")
    return failures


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


def check_probes(source_dir, build_dir):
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
            print(f"{verdict:5} {layer:10} including {header:16} {expected}")
            if not ok:
                failures += 1
                print(run.stderr.strip()[:2000])
    return failures


def main():
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    failures = check_probes(source_dir, build_dir) + check_scan_cases() + check_tree(source_dir)
    total = len(CASES) + len(SCAN_CASES) + len(LAYER_FOLDERS)
    print(f"{total - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
