#!/usr/bin/env python3
"""Writes the C++ source of the built-in translation tables from the files of ui/lang.

The output depends only on the files' contents (tables in code order, entries in file order), so
a build from the same tables gives the same source.
"""

import argparse
import pathlib
import sys

from lang_files import TableError, read_tables


def cxx_literal(text):
    # Each byte outside printable ASCII as a three-digit octal escape keeps the literal
    # independent of the compiler's source character set (an octal escape ends after three digits,
    # so a digit after it never joins it).
    out = ['"']
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= byte < 0x7F:
            out.append(c)
        else:
            out.append(f"\\{byte:03o}")
    out.append('"')
    return "".join(out)


def generate(tables):
    lines = [
        "// Generated from ui/lang by tools/langgen/gen_lang_tables.py; edit the tables there.",
        "#include <array>",
        "",
        '#include "src/ui_interface/lang_tables.h"',
        "",
        "namespace libquorvane::ui_interface::lang_data {",
        "namespace {",
        "",
        "using namespace std::string_view_literals;",
        "",
    ]
    names = []
    for index, (code, pairs) in enumerate(tables.items()):
        name = f"k_table_{index}"
        names.append((code, name))
        lines.append(f"// {code}")
        lines.append(f"constexpr std::array<Entry, {len(pairs)}> {name}{{{{")
        for key, text in pairs:
            lines.append(f"    {{{cxx_literal(key)}sv, {cxx_literal(text)}sv}},")
        lines.append("}};")
        lines.append("")
    lines.append(f"constexpr std::array<Table, {len(names)}> k_tables{{{{")
    for code, name in names:
        lines.append(f"    {{{cxx_literal(code)}sv, {name}}},")
    lines.append("}};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("std::span<const Table> tables() { return k_tables; }")
    lines.append("")
    lines.append("}  // namespace libquorvane::ui_interface::lang_data")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tables", required=True, help="the folder ui/lang")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        text = generate(read_tables(args.tables))
    except TableError as error:
        print(f"gen_lang_tables: {error}", file=sys.stderr)
        return 1
    output = pathlib.Path(args.output)
    # An unchanged source keeps its time stamp, so nothing that compiles it is rebuilt.
    if not output.exists() or output.read_text(encoding="utf-8") != text:
        output.parent.mkdir(parents=True, exist_ok=True)
        output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
