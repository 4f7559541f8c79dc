#!/usr/bin/env python3
"""Holds every quoted #include of the tree to the library layering.

One folder is one library; the build writes the table of libraries (libraries.txt, one line
`name|folder|public_deps|deps|test_deps`) at configure time. A library's headers may include the
headers of the library itself and of its public closure (its PUBLIC_DEPS, transitively through
their PUBLIC_DEPS); its sources also those of its DEPS and their public closure; its test files
(*_test.cpp, *_test_support.*, *_fixture.h, fake_*) also those of its TEST_DEPS, tests/support,
tools/test-rendezvous and the test-support headers of every library they may use.

The never-pairs below are checked by folder whatever the declared deps say, so a wrong DEPS line
cannot hide a crossing between levels that must never meet.

Every library has a level and a side in the level table (levels.txt, one line
`library level side`, the side one of shared, server, client, top). A library declares (PUBLIC_DEPS,
DEPS) only libraries of lower levels, so no cycle can be declared, and only libraries of its own
side or the shared one (top uses every side); an include across sides fails whatever the deps say.
TEST_DEPS name what a library's tests use, which may be a peer of the other side or a library
above; they are held to neither rule. The program's own headers are included with quotes only. The
README's level lines (`    level N side: folder, folder`) must name each library at its level.

Prints one line per violation, `file:line: includes X (library A may not use library B)`, and
exits 1; exits 0 when the tree is clean. Known violations, named exactly by file and include in
the allow-list file, are not reported; an entry that no longer matches is reported as a note.
"""

import argparse
import os
import re
import sys

# Headers the build generates into build/<dir>/generated, by include path: the owning library.
# yardstick_message.pb.h is protoc's output for the benchmark's libprotobuf yardstick.
GENERATED = [
    (re.compile(r"^proto/[A-Za-z0-9_]+\.pb\.h$"), "base_proto"),
    (re.compile(r"^libs/base/build_info\.h$"), "base"),
    (re.compile(r"^libs/pixora/src/wayland/xdg-output-client\.h$"), "pixora_wayland"),
    (re.compile(r"^src/clipboard/[a-z0-9-]+-data-control-[a-z0-9-]+-(client|server)\.h$"),
     "clipboard"),
    (re.compile(r"^src/ui/engine/bridge_js\.h$"), "ui_engine"),
    (re.compile(r"^src/main/(mark_png|ui_texts)\.h$"), "pelvantor"),
    (re.compile(r"^yardstick_message\.pb\.h$"), "bench"),
]

# Folders that hold code but no library of the table: the name they are reported under and what
# they may include. "public" is every library's headers but its test support; "test" adds the
# test support of every library, tests/support and tools/test-rendezvous.
TOOLS = {
    "src/main": ("pelvantor", "public"),
    "tools/test-rendezvous": ("test-rendezvous", "public"),
    "tools/test-peer": ("test-peer", "test"),
    "tools/headless-client": ("headless-client", "public"),
    "tools/webrtc-peer": ("webrtc-peer", "public"),
    "tools/protogen": ("protogen", "own"),
    "tests/e2e": ("e2e", "test"),
    "bench": ("bench", "test"),
    "fuzz": ("fuzz", "test"),
}

TEST_SUPPORT_FOLDER = "tests/support"
TEST_RENDEZVOUS_FOLDER = "tools/test-rendezvous"

# Never-pairs: (from folders, to folders, reason). A file under any "from" folder may never include
# a header under any "to" folder. Folders match whole path components.
NEVER = [
    (["libs"], ["src"], "libs never include src"),
    (["libs/base"], ["libs/vqz_common"], "base never includes vqz_common"),
    (["libs/pixora", "libs/keyvane"],
     ["libs/vqz_common/config", "libs/vqz_common/transport", "src"],
     "pixora and keyvane never include vqz_common config, transport or src"),
    (["src/ipc"], ["src/common", "src/server", "src/client", "src/ui", "src/platform"],
     "ipc never includes common, server, client, ui or platform"),
    (["src/common"], ["src/server", "src/client", "src/ui"],
     "common never includes server, client or ui"),
    (["src/ipc", "src/common"], ["src/internal_relay"],
     "ipc and common never include internal_relay"),
    (["src/server"], ["src/client"], "server never includes client"),
    (["src/client"], ["src/server"], "client never includes server"),
    (["src/client"], ["src/ui"], "client never includes ui"),
    (["src/server"], ["src/ui", "src/ui_interface", "src/ui_cm_interface", "src/tray"],
     "server never includes ui, ui_interface, ui_cm_interface or tray"),
    (["src/ui_interface", "src/ui_cm_interface"], ["src/server", "src/client"],
     "ui_interface and ui_cm_interface never include a server or client"),
    (["src/server"], ["src/ui_session_interface"], "server never includes ui_session_interface"),
]

SCAN_ROOTS = ["libs", "src", "tests", "tools", "bench", "fuzz"]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# Fixture trees of the checker itself and of protogen are inputs, not code of the program.
SKIP_FOLDERS = ["tools/layering/testdata", "tools/protogen/testdata"]

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLE_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
# The top folders of the tree: an angle-bracket include naming one would bypass this check.
PROJECT_FOLDERS = SCAN_ROOTS + ["proto"]

SIDES = ("shared", "server", "client", "top")
# The sides a library (or code) of each side may use.
SIDE_USES = {
    "shared": {"shared"},
    "server": {"shared", "server"},
    "client": {"shared", "client"},
    "top": set(SIDES),
}
# Folders that are no library of the table use every side.
TOOL_SIDE = "top"

README_LEVEL_RE = re.compile(r"^    level (\d+) ([a-z]+): (.+)$")


def under(path, folder):
    """True when the repo-relative path lies in folder (whole components) or is the folder."""
    return path == folder or path.startswith(folder + "/")


def is_test_file(path):
    base = os.path.basename(path)
    stem, _ = os.path.splitext(base)
    return (stem.endswith("_test") or stem.endswith("_test_support") or stem.endswith("_fixture")
            or base.startswith("fake_"))


def is_test_support_header(path):
    """A header of a library's test-only part (its <name>_test_support library)."""
    return is_test_file(path) and not os.path.splitext(path)[0].endswith("_test")


class Library:
    def __init__(self, name, folder, public, deps, test_deps):
        self.name = name
        self.folder = folder
        self.public = public
        self.deps = deps
        self.test_deps = test_deps


def read_libraries(path):
    libraries = {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.strip()
            if not line:
                continue
            fields = line.split("|")
            if len(fields) != 5:
                raise SystemExit(f"{path}:{number}: expected name|folder|public|deps|test_deps")

            def names(text):
                return [item for item in text.split(",") if item]

            libraries[fields[0]] = Library(fields[0], fields[1], names(fields[2]),
                                           names(fields[3]), names(fields[4]))
    # External targets (fmt::fmt, PkgConfig::SODIUM, ...) have no folder here: dropped.
    for library in libraries.values():
        library.public = [name for name in library.public if name in libraries]
        library.deps = [name for name in library.deps if name in libraries]
        library.test_deps = [name for name in library.test_deps if name in libraries]
    return libraries


def read_levels(path, shown):
    """Lines `library level side` (blank lines and # comments ignored) -> ({name: (level, side)},
    problems)."""
    levels = {}
    problems = []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            text = line.split("#", 1)[0].split()
            if not text:
                continue
            if len(text) != 3 or not text[1].isdigit() or text[2] not in SIDES:
                problems.append(f"{shown}:{number}: expected 'library level side' with side one "
                                f"of {', '.join(SIDES)} [level: one line per library]")
                continue
            if text[0] in levels:
                problems.append(f"{shown}:{number}: {text[0]} has a second line "
                                "[level: one line per library]")
                continue
            levels[text[0]] = (int(text[1]), text[2])
    return levels, problems


def cmake_file(library):
    return library.folder + "/CMakeLists.txt"


def declared_cycles(libraries):
    """Each cycle of declared deps (PUBLIC_DEPS and DEPS) once, as a list of names from its
    alphabetically first library back to it."""
    cycles = []
    seen = set()
    for start in sorted(libraries):
        # The shortest way back to start, breadth first over the declared edges.
        previous = {start: None}
        queue = [start]
        found = None
        while queue and found is None:
            name = queue.pop(0)
            for dep in sorted(set(libraries[name].public + libraries[name].deps)):
                if dep == start:
                    found = name
                    break
                if dep not in previous:
                    previous[dep] = name
                    queue.append(dep)
        if found is None:
            continue
        path = [found]
        while previous[path[-1]] is not None:
            path.append(previous[path[-1]])
        path.reverse()
        key = frozenset(path)
        if key in seen:
            continue
        seen.add(key)
        cycles.append(path + [start])
    return cycles


def check_declarations(libraries, levels, levels_path):
    """One line per library without a level, level entry without a library, declared cycle and
    declared dep that is not below the library or lies on a side it may not use."""
    problems = []
    for name in sorted(libraries):
        if name not in levels:
            problems.append(f"{levels_path}: library {name} ({libraries[name].folder}) has no "
                            "level [level: every library has a level and a side]")
    for name in sorted(levels):
        if name not in libraries:
            problems.append(f"{levels_path}: {name} is no library of the build "
                            "[level: every line names a library]")
    for cycle in declared_cycles(libraries):
        problems.append(f"{cmake_file(libraries[cycle[0]])}: declares the cycle "
                        f"{' -> '.join(cycle)} [level: no cycle of libraries]")
    for name in sorted(libraries):
        library = libraries[name]
        if name not in levels:
            continue
        level, side = levels[name]
        for dep in sorted(set(library.public + library.deps)):
            if dep not in levels:
                continue
            dep_level, dep_side = levels[dep]
            if dep_level >= level:
                problems.append(f"{cmake_file(library)}: library {name} (level {level}) declares "
                                f"{dep} (level {dep_level}) [level: a library uses only lower "
                                "levels]")
            if dep_side not in SIDE_USES[side]:
                problems.append(f"{cmake_file(library)}: library {name} ({side}) declares {dep} "
                                f"({dep_side}) [side: {side} code never uses the {dep_side} side]")
    return problems


def check_readme(path, shown, libraries, levels):
    """The README's level lines against the table: each library of the table once, at its level
    and side, and no folder that is none."""
    problems = []
    by_folder = {library.folder: name for name, library in libraries.items()}
    listed = {}
    entries = []  # [first line, last line, level, side, text of the folder list]
    with open(path, encoding="utf-8") as readme:
        for number, line in enumerate(readme, 1):
            line = line.rstrip("\n")
            match = README_LEVEL_RE.match(line)
            if match:
                entries.append([number, number, int(match.group(1)), match.group(2),
                                match.group(3)])
            elif (entries and entries[-1][4].rstrip().endswith(",")
                  and entries[-1][1] + 1 == number and line.startswith(" " * 8)):
                # A long list goes on in the lines below, indented further.
                entries[-1][4] += " " + line.strip()
                entries[-1][1] = number
    for number, _, level, side, text in entries:
        if side not in SIDES:
            problems.append(f"{shown}:{number}: no side {side} "
                            "[readme: the level lines follow levels.txt]")
            continue
        for folder in (item.strip() for item in text.split(",")):
            name = by_folder.get(folder)
            if name is None:
                problems.append(f"{shown}:{number}: {folder} is no library's folder "
                                "[readme: the level lines follow levels.txt]")
                continue
            listed.setdefault(name, []).append(number)
            if name in levels and levels[name] != (level, side):
                problems.append(f"{shown}:{number}: {folder} is listed at level {level} {side}, "
                                f"levels.txt says level {levels[name][0]} {levels[name][1]} "
                                "[readme: the level lines follow levels.txt]")
    for name in sorted(libraries):
        if name not in listed:
            problems.append(f"{shown}: {libraries[name].folder} is in no level line "
                            "[readme: the level lines follow levels.txt]")
        elif len(listed[name]) > 1:
            problems.append(f"{shown}:{listed[name][1]}: {libraries[name].folder} is listed "
                            "twice [readme: the level lines follow levels.txt]")
    return problems


def public_closure(libraries, names):
    """The named libraries and, transitively, their public deps."""
    seen = set()
    pending = list(names)
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        seen.add(name)
        pending.extend(libraries[name].public)
    return seen


def read_allow_list(path):
    """Lines `file: includes X` (blank lines and # comments ignored) -> {(file, include): line}."""
    entries = {}
    if not path:
        return entries
    pattern = re.compile(r"^(\S+): includes (\S+)$")
    with open(path, encoding="utf-8") as allow:
        for number, line in enumerate(allow, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            match = pattern.match(text)
            if not match:
                raise SystemExit(f"{path}:{number}: expected 'file: includes header'")
            entries[(match.group(1), match.group(2))] = number
    return entries


def includes_of(text):
    """(line number, include path, quoted) of every include outside comments."""
    found = []
    in_comment = False
    for number, line in enumerate(text.splitlines(), 1):
        if in_comment:
            end = line.find("*/")
            if end < 0:
                continue
            line = line[end + 2:]
            in_comment = False
        # Drop whole block comments on the line and remember one left open.
        while True:
            start = line.find("/*")
            if start < 0:
                break
            end = line.find("*/", start + 2)
            if end < 0:
                line = line[:start]
                in_comment = True
                break
            line = line[:start] + " " + line[end + 2:]
        match = INCLUDE_RE.match(line)
        if match:
            found.append((number, match.group(1), True))
            continue
        match = ANGLE_INCLUDE_RE.match(line)
        if match:
            found.append((number, match.group(1), False))
    return found


class Checker:
    def __init__(self, root, libraries, levels=None):
        self.root = root
        self.libraries = libraries
        self.levels = levels or {}
        # Longest folder first, so libs/base/proto wins over libs/base.
        self.folders = sorted(((lib.folder, lib.name) for lib in libraries.values()),
                              key=lambda item: len(item[0]), reverse=True)
        self.tool_folders = sorted(TOOLS.items(), key=lambda item: len(item[0]), reverse=True)

    def owner(self, path):
        """(kind, name) of the folder a repo-relative path lies in: ("library", name),
        ("tool", folder) or (None, None)."""
        for folder, name in self.folders:
            if under(path, folder):
                return "library", name
        for folder, _ in self.tool_folders:
            if under(path, folder):
                return "tool", folder
        return None, None

    def target_of(self, include):
        """(kind, name, path) of the header an include names, or None when there is none."""
        for pattern, name in GENERATED:
            if pattern.match(include):
                if name in self.libraries:
                    return "library", name, include
                for folder, (tool_name, _) in TOOLS.items():
                    if tool_name == name:
                        return "tool", folder, include
        normalized = os.path.normpath(include)
        if normalized.startswith("..") or os.path.isabs(include):
            return None
        if not os.path.isfile(os.path.join(self.root, normalized)):
            return None
        kind, name = self.owner(normalized)
        if kind is None:
            return "none", None, normalized
        return kind, name, normalized

    def side(self, library):
        # A library missing from the table is reported by the declarations' check.
        return self.levels.get(library, (0, TOOL_SIDE))[1]

    def display(self, kind, name, path):
        if kind == "library":
            if is_test_support_header(path) and name != "test_support":
                return name + "_test_support"
            return name
        if kind == "tool":
            return TOOLS[name][0]
        return "(no library)"

    def allowed_libraries(self, library, path):
        lib = self.libraries[library]
        allowed = public_closure(self.libraries, [library])
        if path.endswith((".h", ".hpp")) and not is_test_file(path):
            return allowed
        allowed |= public_closure(self.libraries, lib.deps)
        if is_test_file(path):
            allowed |= public_closure(self.libraries, lib.test_deps)
        return allowed

    def verdict(self, path, include):
        """None when path may include the header, else the text of the violation."""
        source_kind, source_name = self.owner(path)
        target = self.target_of(include)
        source_display = (source_name if source_kind == "library" else
                          TOOLS[source_name][0] if source_kind == "tool" else "(no library)")
        if target is None:
            return f"includes {include} (library {source_display}: no such repo-relative header)"
        kind, name, target_path = target
        target_display = self.display(kind, name, target_path)
        message = (f"includes {include} (library {source_display} may not use library "
                   f"{target_display})")

        for sources, targets, reason in NEVER:
            if any(under(path, folder) for folder in sources) and any(
                    under(target_path, folder) for folder in targets):
                return f"{message} [never: {reason}]"

        test_code = (is_test_file(path) or (source_kind == "library" and source_name == "test_support")
                     or (source_kind == "tool" and TOOLS[source_name][1] == "test"))
        test_only_target = (
            under(target_path, TEST_SUPPORT_FOLDER) or under(target_path, TEST_RENDEZVOUS_FOLDER)
            or (kind == "library" and is_test_support_header(target_path)))
        if test_only_target and not test_code:
            # tools/test-rendezvous is one program: its own headers are its own.
            if not (source_kind == "tool" and source_name == TEST_RENDEZVOUS_FOLDER
                    and under(target_path, TEST_RENDEZVOUS_FOLDER)):
                return f"{message} [never: only tests use test support]"

        if kind == "library" and source_kind == "library":
            source_side = self.side(source_name)
            target_side = self.side(name)
            if target_side not in SIDE_USES[source_side] and not (
                    test_code and name in public_closure(
                        self.libraries, self.libraries[source_name].test_deps)):
                return (f"{message} [side: {source_side} code never includes the {target_side} "
                        "side]")

        if kind == "none":
            return message
        if source_kind is None:
            return message
        if source_kind == "tool":
            scope = TOOLS[source_name][1]
            if kind == "tool":
                # Benchmarks run the real program as the end-to-end tests do, with their fixtures.
                # The headless client builds the client role (and its WebRTC set-up) as the
                # program does; the tests and benchmarks that run connections in process install
                # them as the program does, and build the server's capture and its records as it
                # does.
                return None if name == source_name or (
                    scope == "test" and name == TEST_RENDEZVOUS_FOLDER) or (
                        source_name == "bench" and name == "tests/e2e") or (
                            source_name == "tools/headless-client" and target_path in (
                                "src/main/client_wiring.h", "src/main/webrtc_wiring.h")) or (
                                scope == "test" and target_path in (
                                    "src/main/server_interfaces_wiring.h",
                                    "src/main/server_connection_wiring.h",
                                    "src/main/server_capture_wiring.h",
                                    "src/main/server_input_wiring.h",
                                    "src/main/server_registries_wiring.h")) else message
            if scope == "own":
                return message
            return None  # public or test scope: every library's headers.

        # The including file belongs to a library.
        if kind == "tool":
            if name == TEST_RENDEZVOUS_FOLDER and test_code:
                return None
            return message
        if name == "test_support":
            return None if test_code else message
        if name in self.allowed_libraries(source_name, path):
            return None
        return message

    def files(self):
        for top in SCAN_ROOTS:
            start = os.path.join(self.root, top)
            for directory, subdirs, names in os.walk(start):
                relative_dir = os.path.relpath(directory, self.root)
                subdirs[:] = sorted(
                    d for d in subdirs if not d.startswith(".") and not any(
                        under(os.path.join(relative_dir, d), skip) for skip in SKIP_FOLDERS))
                for name in sorted(names):
                    if name.endswith(SOURCE_SUFFIXES):
                        yield os.path.join(relative_dir, name)

    def run(self, allow):
        violations = []
        used = set()
        for path in self.files():
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as file:
                text = file.read()
            for number, include, quoted in includes_of(text):
                if not quoted:
                    if include.split("/", 1)[0] not in PROJECT_FOLDERS:
                        continue
                    include = f"<{include}>"
                    problem = (f"includes {include} [never: the program's own headers are "
                               "included with quotes]")
                else:
                    problem = self.verdict(path, include)
                if problem is None:
                    continue
                if (path, include) in allow:
                    used.add((path, include))
                    continue
                violations.append(f"{path}:{number}: {problem}")
        stale = sorted(key for key in allow if key not in used)
        return violations, stale


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--libraries", required=True, help="the build's libraries.txt")
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--allow-list", help="known violations, one 'file: includes X' a line")
    parser.add_argument("--levels", required=True,
                        help="the level table, one 'library level side' a line")
    parser.add_argument("--readme", help="a README whose level lines follow the table")
    args = parser.parse_args()

    root = os.path.abspath(args.root)

    def shown(path):
        """A path of the tree as the messages name files: relative to its root."""
        path = os.path.abspath(path)
        return os.path.relpath(path, root) if under(path, root) else path

    libraries = read_libraries(args.libraries)
    allow = read_allow_list(args.allow_list)
    levels, problems = read_levels(args.levels, shown(args.levels))
    problems += check_declarations(libraries, levels, shown(args.levels))
    if args.readme:
        problems += check_readme(args.readme, shown(args.readme), libraries, levels)
    violations, stale = Checker(root, libraries, levels).run(allow)
    violations = problems + violations
    for line in violations:
        print(line)
    for path, include in stale:
        print(f"note: {args.allow_list}:{allow[(path, include)]}: '{path}: includes {include}' "
              "no longer occurs; remove it from the allow-list")
    if violations:
        print(f"{len(violations)} layering violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
