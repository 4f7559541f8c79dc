"""Reading of the translation tables in ui/lang: one file per language, named <code>.tsv.

Each line is one entry: the key, one tab, the text. The text may be empty (the key is not
translated in that language). In a text, "\\n", "\\t" and "\\\\" stand for a line break, a tab
and a backslash; keys hold none of the three. A file has no header and no comments: keys may
begin with any character, "#" included.
"""

import pathlib


class TableError(Exception):
    pass


def _unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 == len(text) or text[i + 1] not in "nt\\":
            raise TableError(f"{where}: a backslash begins no known escape")
        out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
        i += 2
    return "".join(out)


def read_table(path):
    """The (key, text) pairs of one file, in file order; fails on a malformed line or a
    repeated key."""
    pairs = []
    seen = set()
    raw = pathlib.Path(path).read_bytes()
    try:
        content = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise TableError(f"{path}: not UTF-8 ({error})") from None
    if content and not content.endswith("\n"):
        raise TableError(f"{path}: the last line has no line break")
    for number, line in enumerate(content.split("\n")[:-1], start=1):
        where = f"{path}:{number}"
        key, tab, text = line.partition("\t")
        if not tab:
            raise TableError(f"{where}: no tab between key and text")
        if not key or "\\" in key:
            raise TableError(f"{where}: an empty key or one with a backslash")
        if key in seen:
            raise TableError(f"{where}: the key {key!r} occurs twice")
        seen.add(key)
        pairs.append((key, _unescape(text, where)))
    return pairs


def read_tables(folder):
    """Every table of the folder as {code: pairs}, in code order."""
    files = sorted(pathlib.Path(folder).glob("*.tsv"))
    if not files:
        raise TableError(f"{folder}: no tables")
    return {f.stem: read_table(f) for f in files}
