#!/usr/bin/env python3
"""The layering check against a fixture tree: testdata/clean must pass; testdata/planted, laid over
it, holds one file per kind of violation, each of which must be reported exactly; the declared deps,
the level table and the README's level lines are planted by editing the clean tree's files."""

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
    "src/audio/player.cpp:2: includes src/client/client.h (library audio may not use library "
    "client) [side: shared code never includes the client side]",
    "src/common/angle.cpp:1: includes <src/ipc/channel.h> [never: the program's own headers are "
    "included with quotes]",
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


# Edits of the clean tree's tables (file, text replaced, replacement) and the one line each must
# give: a declared dep to the same level and one to a higher level, a declared cycle (which also
# points upward once), a dep across sides, a library without a level, a level line without a
# library, and README level lines that disagree with the table.
PLANTED_TABLES = [
    ("same level", [("libraries.txt", "base_proto|libs/base/proto|base||",
                     "base_proto|libs/base/proto|base|vqz_common_log|")],
     ["libs/base/proto/CMakeLists.txt: library base_proto (level 1) declares vqz_common_log "
      "(level 1) [level: a library uses only lower levels]"]),
    ("higher level", [("libraries.txt", "vqz_common_log|libs/vqz_common/log|base|spdlog::spdlog|",
                       "vqz_common_log|libs/vqz_common/log|base|spdlog::spdlog,test_support|")],
     ["libs/vqz_common/log/CMakeLists.txt: library vqz_common_log (level 1) declares "
      "test_support (level 2) [level: a library uses only lower levels]"]),
    ("cycle", [("libraries.txt", "ipc|src/ipc|vqz_common_config||",
                "ipc|src/ipc|vqz_common_config|common|")],
     ["src/common/CMakeLists.txt: declares the cycle common -> ipc -> common "
      "[level: no cycle of libraries]",
      "src/ipc/CMakeLists.txt: library ipc (level 3) declares common (level 4) "
      "[level: a library uses only lower levels]"]),
    ("across sides", [("libraries.txt", "server|src/server|common||",
                       "server|src/server|common|client|")],
     ["src/server/CMakeLists.txt: library server (server) declares client (client) "
      "[side: server code never uses the client side]"]),
    ("no level", [("levels.txt", "audio                4  shared\n", "")],
     ["levels.txt: library audio (src/audio) has no level "
      "[level: every library has a level and a side]"]),
    ("no library", [("levels.txt", "server               6  server\n",
                     "server               6  server\nvideo                6  server\n")],
     ["levels.txt: video is no library of the build [level: every line names a library]"]),
    ("bad side", [("levels.txt", "server               6  server", "server 6 host")],
     ["levels.txt:11: expected 'library level side' with side one of shared, server, client, "
      "top [level: one line per library]",
      "levels.txt: library server (src/server) has no level "
      "[level: every library has a level and a side]"]),
    ("readme level", [("README.md", "level 4 shared: src/common, src/audio",
                       "level 4 shared: src/common\n    level 5 shared: src/audio")],
     ["README.md:9: src/audio is listed at level 5 shared, levels.txt says level 4 shared "
      "[readme: the level lines follow levels.txt]"]),
    ("readme missing", [("README.md", "    level 2 shared: tests/support, libs/vqz_common/config",
                         "    level 2 shared: tests/support")],
     ["README.md: libs/vqz_common/config is in no level line "
      "[readme: the level lines follow levels.txt]"]),
    ("readme no library", [("README.md", "    level 6 server: src/server",
                            "    level 6 server: src/server, src/nowhere")],
     ["README.md:10: src/nowhere is no library's folder "
      "[readme: the level lines follow levels.txt]"]),
]


def run(root, allow_list=None):
    command = [sys.executable, CHECKER, "--libraries", os.path.join(root, "libraries.txt"),
               "--root", root, "--levels", os.path.join(root, "levels.txt"),
               "--readme", os.path.join(root, "README.md")]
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

    def test_each_planted_table_entry_gives_its_line_and_nothing_else(self):
        # The tables a library, its level or the README declare: a cycle, a dep upward or
        # across sides fails however the includes look.
        for case, edits, expected in PLANTED_TABLES:
            with self.subTest(case=case):
                root = tempfile.mkdtemp(dir=self.work)
                shutil.copytree(CLEAN, root, dirs_exist_ok=True)
                for name, old, new in edits:
                    path = os.path.join(root, name)
                    with open(path, encoding="utf-8") as file:
                        text = file.read()
                    self.assertIn(old, text)
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(text.replace(old, new, 1))
                code, lines = run(root)
                self.assertEqual(code, 1)
                self.assertEqual(sorted(lines), sorted(expected))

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
