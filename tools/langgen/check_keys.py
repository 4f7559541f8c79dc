#!/usr/bin/env python3
"""Fails when a page, a page script or a C++ caller asks for a translation key that no table of
ui/lang holds.

A call counts when its first argument is a string literal: translate('...') or translate("...")
in the files under ui/ (HTML, JavaScript, the shared script), translate("...") (also as a member
call) in the C++ sources under src/ apart from tests. A key is looked up as the lookup does: its
first brace pair reduced to "{}". Calls with a computed key cannot be checked here. The keys
of keys_without_table.txt beside this script have no entry on purpose (their own English text).
"""

import argparse
import pathlib
import re
import sys

from lang_files import TableError, read_tables

# The word before "(" must be the whole name: "translate(" inside a string (a CSS transform built
# by a script) or a longer name ends in another character.
CALL = re.compile(r"""(?<![\w"'`$-])translate\(\s*(["'])((?:\\.|(?!\1)[^\\\n])*)\1\s*[,)]""")
PLACEHOLDER = re.compile(r"\{(.*?)\}")
PAGE_SUFFIXES = {".html", ".htm", ".js", ".tis", ".mjs"}
CXX_SUFFIXES = {".cpp", ".h", ".cc", ".hpp"}
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", "'": "'", '"': '"', "r": "\r", "0": "\0"}


def literal_text(body):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), body)


def lookup_key(key):
    return PLACEHOLDER.sub("{}", key, count=1)


def used_keys(root):
    """(file, line, key) of every call with a literal key."""
    files = []
    ui = root / "ui"
    if ui.is_dir():
        files += [f for f in ui.rglob("*") if f.suffix in PAGE_SUFFIXES and "lang" not in f.parts]
    src = root / "src"
    if src.is_dir():
        files += [f for f in src.rglob("*") if f.suffix in CXX_SUFFIXES
                  and not f.stem.endswith(("_test", "_test_support", "_bench", "_fuzz"))
                  and not f.stem.startswith("fake_")]
    for path in sorted(files):
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in CALL.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield path.relative_to(root), line, literal_text(match.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the source tree")
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    try:
        tables = read_tables(root / "ui" / "lang")
    except TableError as error:
        print(f"check_keys: {error}", file=sys.stderr)
        return 1
    known = {key for pairs in tables.values() for key, _ in pairs}
    allowed = pathlib.Path(__file__).with_name("keys_without_table.txt")
    known |= {line for line in allowed.read_text(encoding="utf-8").split("\n")
              if line and not line.startswith("#")}
    missing = [(f, n, k) for f, n, k in used_keys(root) if lookup_key(k) not in known]
    for path, line, key in missing:
        print(f"{path}:{line}: the translation key {key!r} is in no table", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
