#!/usr/bin/env python3
"""Checks every include line of the tree against the folder graph.

The build already refuses an include across an undeclared boundary, but only
for the targets it configures, and a relative include ("../collector/x.h")
reaches any file whatever the include path says. This reads every C++ source
and header under the folders of cmake/modules.txt and prints, for each include
that lands in a folder its own folder may not include,

    file:line: <folder> may not include <other>

and exits 1 when there is any (or when a source lies outside every folder).
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cxx", ".inc", ".ipp", ".inc.in", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
GRAPH_LINE = re.compile(r"^([A-Za-z0-9_/]+):([A-Za-z0-9_/ \t]*)$")


def read_graph(path):
    """Returns {folder: set of folders it may include, directly or not}."""
    direct = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = GRAPH_LINE.match(line)
            if not m:
                sys.exit(f"{path}:{number}: cannot read the line {raw.strip()!r}")
            direct.setdefault(m.group(1), set()).update(m.group(2).split())
    for folder, uses in direct.items():
        for other in uses:
            if other not in direct:
                sys.exit(f"{path}: {folder} uses {other}, which has no line of its own")
    reach = {}
    for folder in direct:
        seen, todo = set(), list(direct[folder])
        while todo:
            other = todo.pop()
            if other != folder and other not in seen:
                seen.add(other)
                todo.extend(direct[other])
        reach[folder] = seen
    return reach


def folder_of(path, folders):
    """The deepest graph folder holding the repository-relative path, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_build_tree(root, dirpath, names):
    return "CMakeCache.txt" in names or os.path.relpath(dirpath, root).split(os.sep)[0] == "build"


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        if is_build_tree(root, dirpath, dirnames + filenames):
            dirnames[:] = []
            continue
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def resolve(root, file, quote, name):
    """Where an include lands, relative to the root, as the compiler finds it:
    a quoted name is first looked up beside the including file."""
    if quote == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(file), name)).replace(os.sep, "/")
        if ".." in name.split("/") or os.path.isfile(os.path.join(root, beside)):
            return beside
    return os.path.normpath(name).replace(os.sep, "/")


def check(root, reach):
    problems = []
    for file in sources(root):
        own = folder_of(file, reach)
        if own is None:
            problems.append(f"{file}: lies in no folder of the graph")
            continue
        with open(os.path.join(root, file), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, file, m.group(1), m.group(2))
                if target == ".." or target.startswith("../"):
                    problems.append(f"{file}:{number}: {own} may not include {target} (outside the tree)")
                    continue
                other = folder_of(target, reach)
                if other is not None and other != own and other not in reach[own]:
                    problems.append(f"{file}:{number}: {own} may not include {other}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--graph", help="the folder graph (default: ROOT/cmake/modules.txt)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    reach = read_graph(args.graph or os.path.join(root, "cmake", "modules.txt"))
    problems = check(root, reach)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the folder graph")
        return 1
    print("every include follows the folder graph")
    return 0


if __name__ == "__main__":
    sys.exit(main())
