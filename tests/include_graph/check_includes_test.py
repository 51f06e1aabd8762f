#!/usr/bin/env python3
"""The include checker against a small tree whose wrong arrows are known."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

GRAPH = """\
# low knows nothing; mid uses low; top uses mid (and so low)
low:
mid: low
top: mid
tools/a:
tools/b: tools/a
"""

# (file, text, the line the checker must print for it or None)
CASES = [
    ("low/low.h", "#pragma once\n#include <vector>\n", None),
    ("low/low.cpp", '#include "low/low.h"\n#include "low.h"\n', None),
    ("mid/mid.cpp", '#include "low/low.h"\n', None),
    ("top/direct.cpp", '#include "mid/mid.h"\n', None),
    ("top/through.cpp", '#include "low/low.h"\n', None),
    ("top/system.cpp", '#include "httplib.h"\n#include <fmt/format.h>\n', None),
    ("tools/b/b.cpp", '#include "tools/a/a.h"\n', None),
    ("low/up.cpp", '// a comment first\n#include "mid/mid.h"\n', "low/up.cpp:2: low may not include mid"),
    ("low/angle.cpp", "#include <top/top.h>\n", "low/angle.cpp:1: low may not include top"),
    ("low/spaced.cpp", '  #  include "top/top.h"\n', "low/spaced.cpp:1: low may not include top"),
    ("mid/relative.cpp", '#include "../top/top.h"\n', "mid/relative.cpp:1: mid may not include top"),
    ("mid/sub/deep.h", '#include "../../top/top.h"\n', "mid/sub/deep.h:1: mid may not include top"),
    ("tools/a/back.cpp", '#include "tools/b/b.h"\n', "tools/a/back.cpp:1: tools/a may not include tools/b"),
    ("tools/a/out.cpp", '#include "../../../elsewhere.h"\n',
     "tools/a/out.cpp:1: tools/a may not include ../elsewhere.h (outside the tree)"),
    ("stray/stray.cpp", '#include "low/low.h"\n', "stray/stray.cpp: lies in no folder of the graph"),
]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def run(root):
    return subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True, timeout=60)


class CheckIncludes(unittest.TestCase):
    def tree(self, cases):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        write(tmp.name, "cmake/modules.txt", GRAPH)
        for path, text, _ in cases:
            write(tmp.name, path, text)
        return tmp.name

    def test_reports_every_wrong_arrow_and_nothing_else(self):
        result = run(self.tree(CASES))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        expected = sorted(line for _, _, line in CASES if line)
        reported = sorted(line for line in result.stdout.splitlines() if not line.endswith("against the folder graph"))
        self.assertEqual(reported, expected)

    def test_passes_a_tree_that_follows_the_graph(self):
        root = self.tree([c for c in CASES if c[2] is None])
        # A build folder inside the tree is not the tree's own source.
        write(root, "build/linux/CMakeCache.txt", "")
        write(root, "build/linux/include-views/low/x.cpp", '#include "top/top.h"\n')
        result = run(root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_rejects_a_graph_arrow_to_an_undeclared_folder(self):
        root = self.tree([])
        write(root, "cmake/modules.txt", "low: nowhere\n")
        result = run(root)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("low uses nowhere, which has no line of its own", result.stderr)


if __name__ == "__main__":
    unittest.main()
