#!/usr/bin/env python3
"""The layer rule: a module of common/src includes only its own headers and those of the
modules common/modules.txt lets it use, and never a header of application/; application/
may use every module.

    check_layers.py <source root>     checks the tree; prints every forbidden include
    check_layers.py --self-test       checks the checker on a small tree with planted faults

Exit status 0 when the tree keeps the rule, 1 when it does not.
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl", ".mm")


def read_table(path):
    """The modules in their order with the modules each may use, and the table's own faults."""
    modules, faults = {}, []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            match = re.fullmatch(r"([a-z]+):(.*)", line)
            if not match:
                faults.append(f"{path}:{number}: not a '<module>: <modules>' line: {line}")
                continue
            module, uses = match.group(1), match.group(2).split()
            for used in uses:
                if used not in modules:
                    faults.append(f"{path}:{number}: {module} uses {used}, which is not a module listed above it")
            modules[module] = set(uses)
    return modules, faults


def sources(folder):
    for directory, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def owner(root, modules, including_file, header):
    """Which part a quoted include reaches: a module name, "application", or None for a
    header from outside the project (the LZMA SDK's "LzmaDec.h")."""
    common_src = os.path.join(root, "common", "src")
    if "/" not in header:
        if os.path.exists(os.path.join(os.path.dirname(including_file), header)):
            return "."  # beside the including file: its own part
        return None
    first = header.split("/", 1)[0]
    if os.path.exists(os.path.join(common_src, header)):
        return first
    if os.path.exists(os.path.join(root, "application", header)):
        return "application"
    if first in modules:
        return first  # generated into the build folder (logging/LogDataSettings.h)
    if os.path.isdir(os.path.join(common_src, first)):
        return first  # a folder of common/src missing from the table; reported as such
    return None


def check(root):
    table = os.path.join(root, "common", "modules.txt")
    modules, faults = read_table(table)
    common_src = os.path.join(root, "common", "src")
    for folder in sorted(os.listdir(common_src)):
        if os.path.isdir(os.path.join(common_src, folder)) and folder not in modules:
            faults.append(f"common/src/{folder}: a module folder that common/modules.txt does not list")

    def report(path, number, header, source_part, target):
        faults.append(f'{os.path.relpath(path, root)}:{number}: {source_part} -> {target} '
                      f'(#include "{header}") is not allowed')

    for module in modules:
        folder = os.path.join(common_src, module)
        if not os.path.isdir(folder):
            continue
        for path in sources(folder):
            for number, header in includes(path):
                target = owner(root, modules, path, header)
                if target in (None, ".", module) or target in modules[module]:
                    continue
                report(path, number, header, module, target)

    application = os.path.join(root, "application")
    if os.path.isdir(application):
        for path in sources(application):
            for number, header in includes(path):
                target = owner(root, modules, path, header)
                if target in (None, ".", "application") or target in modules:
                    continue
                report(path, number, header, "application", target)
    return faults


def self_test():
    """A tree with one allowed include of each kind and four planted faults."""
    files = {
        "common/modules.txt": "# bottom up\nfilesystem:\nlogging: filesystem\nnet: logging\n",
        "common/src/filesystem/path.h": "#pragma once\n",
        "common/src/filesystem/path.cpp": '#include "filesystem/path.h"\n#include "utf8.h"\n',
        "common/src/filesystem/fs.cpp": '#include "filesystem/path.h"\n\n#include "logging/Log.h"\n',
        "common/src/logging/Log.h": '#pragma once\n#include "filesystem/path.h"\n#include "logging/Settings.h"\n',
        "common/src/net/Queue.cpp": '#include "logging/Log.h"\n  #  include "utils/Statement.h"\n',
        "common/src/extra/Extra.h": "#pragma once\n",
        "application/utils/Statement.h": '#pragma once\n#include "net/Queue.h"\n#include "logging/Log.h"\n',
        "application/main.cpp": '#include "utils/Statement.h"\n#include "filesystem/path.h"\n',
    }
    expected = [
        "a module folder that",
        'common/src/filesystem/fs.cpp:3: filesystem -> logging (#include "logging/Log.h") is not allowed',
        'common/src/net/Queue.cpp:2: net -> application (#include "utils/Statement.h") is not allowed',
    ]
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        faults = check(root)
        problems = []
        if len(faults) != len(expected):
            problems.append(f"{len(faults)} faults found, {len(expected)} expected")
        for want, got in zip(expected, faults):
            if want not in got:
                problems.append(f"expected {want!r}, got {got!r}")
        with open(os.path.join(root, "common/modules.txt"), "a", encoding="utf-8") as table:
            table.write("vantor: sentry\n")
        if not any("vantor uses sentry, which is not a module listed above it" in f for f in check(root)):
            problems.append("a module using one not listed above it went unnoticed")
    for line in faults:
        print("found:", line)
    for line in problems:
        print("FAIL:", line)
    return 1 if problems else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    faults = check(root)
    for line in faults:
        print(line)
    if faults:
        print(f"{len(faults)} include(s) break the layer rule of common/modules.txt")
        return 1
    print("every include keeps the layer rule of common/modules.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
