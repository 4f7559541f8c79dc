#!/usr/bin/env python3
"""The layering check against a fixture tree: testdata/clean must pass; testdata/planted, laid over
it, holds one file per kind of violation, each of which must be reported exactly."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_layering.py")
CLEAN = os.path.join(HERE, "testdata", "clean")
PLANTED = os.path.join(HERE, "testdata", "planted")

# Everything planted, in the order the checker walks the tree.
PLANTED_VIOLATIONS = [
    "libs/vqz_common/config/store.cpp:1: includes libs/vqz_common/config/fake_store.h (library "
    "vqz_common_config may not use library vqz_common_config_test_support) "
    "[never: only tests use test support]",
    "libs/vqz_common/config/store.cpp:2: includes src/ipc/channel.h (library vqz_common_config "
    "may not use library ipc) [never: libs never include src]",
    "libs/vqz_common/config/store.cpp:3: includes tests/support/temp_home.h (library "
    "vqz_common_config may not use library test_support) [never: only tests use test support]",
    "libs/vqz_common/config/store.h:4: includes libs/vqz_common/log/log.h (library "
    "vqz_common_config may not use library vqz_common_log)",
    "src/common/http_log.cpp:2: includes libs/vqz_common/log/log.h (library common may not use "
    "library vqz_common_log)",
    "src/common/relative.cpp:1: includes http.h (library common: no such repo-relative header)",
    "src/ipc/ipc_extra.cpp:1: includes proto/message.pb.h (library ipc may not use library "
    "base_proto)",
    "src/server/server_link.cpp:2: includes src/client/client.h (library server may not use "
    "library client) [never: server never includes client]",
    "tools/protogen/parser.cpp:1: includes libs/base/result.h (library protogen may not use "
    "library base)",
]
KNOWN = ("src/common/known.cpp:1: includes src/server/server.h (library common may not use "
         "library server) [never: common never includes server, client or ui]")


def run(root, allow_list=None):
    command = [sys.executable, CHECKER, "--libraries", os.path.join(root, "libraries.txt"),
               "--root", root]
    if allow_list:
        command += ["--allow-list", allow_list]
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


class LayeringCheckTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="layering-")
        self.addCleanup(shutil.rmtree, self.work)

    def planted_tree(self):
        shutil.copytree(CLEAN, self.work, dirs_exist_ok=True)
        shutil.copytree(PLANTED, self.work, dirs_exist_ok=True)
        return self.work

    def test_clean_tree_passes(self):
        code, lines = run(CLEAN)
        self.assertEqual(lines, [])
        self.assertEqual(code, 0)

    def test_every_planted_violation_is_reported_and_nothing_else(self):
        root = self.planted_tree()
        code, lines = run(root, os.path.join(root, "known_violations.txt"))
        self.assertEqual(code, 1)
        self.assertEqual([line for line in lines if not line.startswith("note:")],
                         PLANTED_VIOLATIONS)
        # The entry that matches nothing any more is named, so it can be removed.
        notes = [line for line in lines if line.startswith("note:")]
        self.assertEqual(len(notes), 1)
        self.assertIn("'src/common/gone.cpp: includes src/server/server.h' no longer occurs",
                      notes[0])

    def test_allow_list_names_one_include_exactly(self):
        root = self.planted_tree()
        code, lines = run(root)
        self.assertEqual(code, 1)
        self.assertIn(KNOWN, lines)
        # The same include from another file of the same library is a new violation.
        with open(os.path.join(root, "src/common/known_too.cpp"), "w") as file:
            file.write('#include "src/server/server.h"\n')
        code, lines = run(root, os.path.join(root, "known_violations.txt"))
        self.assertIn(KNOWN.replace("known.cpp", "known_too.cpp"), lines)
        self.assertNotIn(KNOWN, lines)

    def test_only_planted_files_break_the_clean_tree(self):
        # Each planted file alone makes the clean tree fail: no violation depends on another.
        for directory, _, names in os.walk(PLANTED):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                relative = os.path.relpath(os.path.join(directory, name), PLANTED)
                with self.subTest(file=relative):
                    root = tempfile.mkdtemp(dir=self.work)
                    shutil.copytree(CLEAN, root, dirs_exist_ok=True)
                    os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
                    shutil.copy(os.path.join(directory, name), os.path.join(root, relative))
                    code, lines = run(root)
                    self.assertEqual(code, 1)
                    self.assertTrue(lines)
                    self.assertTrue(all(line.startswith(relative + ":") for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
