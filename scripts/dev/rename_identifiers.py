#!/usr/bin/env python3
"""Rename the old snake_case functions to lowerCamel, from the table in rename_map.txt.

The table is data, reviewed by hand: `old new` pairs, then a [skip] section of
snake_case names that stay because they are also names we do not own (standard
library, protobuf accessors and fields, gRPC, GoogleTest, nlohmann json,
yaml-cpp, httplib, curl) or names given to us as they are.

Every identifier token in our .h/.cpp files (code and comments) that is an old
name becomes the new one; string and character literals and #include lines are
never touched, so user-visible texts and JSON keys keep their spelling; a name
marked keep-prose changes in comments only where it is written as code. Running
it again changes nothing (no new name is an old name), and it can be run on a
branch that has more code using the old names: that code is renamed the same way.

  scripts/dev/rename_identifiers.py            rename in place, then clang-format the changed lines
  scripts/dev/rename_identifiers.py --check    list old names still used; exit 1 if any
  scripts/dev/rename_identifiers.py --dry-run  say what would change, write nothing
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DIRS = ("api", "cli", "lib", "sdk", "local", "tests", "bench", "protobufs")
EXTS = (".h", ".cpp")
# Folders inside DIRS that hold code we do not own or do not write by hand.
SKIP_DIRS = {"node_modules", "generated", "third_party", "vendor"}

IDENT = re.compile(r"(?<![A-Za-z0-9_])[A-Za-z_][A-Za-z0-9_]*")
SNAKE = re.compile(r"^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$")
CAMEL = re.compile(r"^[a-z][A-Za-z0-9]*$")


def load_map(path):
    mapping, skip, prose = {}, {}, set()
    section = "map"
    with open(path, encoding="utf-8", newline="") as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line == "[skip]":
                section = "skip"
                continue
            if section == "skip":
                name, _, why = raw.partition(" ")
                skip[name.strip()] = why.strip()
                continue
            parts = line.split()
            if len(parts) == 3 and parts[2] == "keep-prose":
                prose.add(parts[0])
            elif len(parts) != 2:
                sys.exit(f"{path}:{n}: expected 'old new [keep-prose]', got {raw.strip()!r}")
            old, new = parts[:2]
            if not SNAKE.match(old) or not CAMEL.match(new):
                sys.exit(f"{path}:{n}: {old} -> {new} is not snake_case -> lowerCamel")
            if old in mapping:
                sys.exit(f"{path}:{n}: {old} listed twice")
            mapping[old] = new
    both = set(mapping) & set(skip)
    if both:
        sys.exit(f"{path}: both renamed and skipped: {' '.join(sorted(both))}")
    news = list(mapping.values())
    if len(set(news)) != len(news):
        sys.exit(f"{path}: two old names map to one new name")
    # Old names have an underscore and new ones none, so a second run finds nothing.
    assert not set(news) & set(mapping)
    return mapping, skip, prose


def source_files(root):
    for top in DIRS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(filenames):
                if name.endswith(EXTS) and ".pb." not in name:
                    yield os.path.join(dirpath, name)


def segments(text):
    """Split C++ source into ('code'|'comment'|'literal', text) pieces."""
    i, n, start = 0, len(text), 0
    out = []

    def flush(upto, kind):
        nonlocal start
        if upto > start:
            out.append((kind, text[start:upto]))
        start = upto

    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # An #include's header name is a file name, not an identifier.
            m = re.match(r"#\s*include\b[^\n]*", text[i:])
            if m:
                flush(i, "code")
                i += m.end()
                flush(i, "literal")
                continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            flush(i, "code")
            j = i
            while True:
                e = text.find("\n", j)
                if e == -1:
                    e = n
                    break
                if text[e - 1] == "\\":  # a comment continued onto the next line
                    j = e + 1
                    continue
                break
            i = e
            flush(i, "comment")
            continue
        if text.startswith("/*", i):
            flush(i, "code")
            e = text.find("*/", i + 2)
            i = n if e == -1 else e + 2
            flush(i, "comment")
            continue
        if c == '"':
            # A raw string's prefix (R, u8R, LR, ...) sits right before the quote.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
                k -= 1
            prefix = text[k:i]
            if prefix in ("R", "u8R", "uR", "UR", "LR"):
                m = re.match(r'"([^()\\\s]{0,16})\(', text[i:])
                if m:
                    flush(k, "code")
                    end = text.find(")" + m.group(1) + '"', i + m.end())
                    i = n if end == -1 else end + len(m.group(1)) + 2
                    flush(i, "literal")
                    continue
            flush(i, "code")
            i = skip_quoted(text, i, '"')
            flush(i, "literal")
            continue
        if c == "'":
            # A quote inside a number is a digit separator (1'000'000), not a literal.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "_."):
                k -= 1
            if k < i and (text[k].isdigit() or text[k] == "."):
                i += 1
                continue
            flush(i, "code")
            i = skip_quoted(text, i, "'")
            flush(i, "literal")
            continue
        i += 1
    flush(n, "code")
    return out


def skip_quoted(text, i, quote):
    i += 1
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == quote or c == "\n":
            return i + 1
        i += 1
    return n


def written_as_code(piece, m):
    """Whether the name at m in a comment is a call, a qualified name or `quoted`."""
    before, after = piece[: m.start()], piece[m.end() :]
    return (
        after.startswith("(")
        or before.endswith(("::", ".", "->"))
        or (before.endswith("`") and after.startswith("`"))
    )


def rename_text(text, mapping, counts, prose=frozenset()):
    parts = []
    for kind, piece in segments(text):
        if kind == "literal":
            parts.append(piece)
            continue

        def sub(m):
            old = m.group(0)
            new = mapping.get(old)
            if new is None:
                return old
            if kind == "comment" and old in prose and not written_as_code(piece, m):
                return old
            counts[old] = counts.get(old, 0) + 1
            return new

        parts.append(IDENT.sub(sub, piece))
    return "".join(parts)


def changed_lines(old, new):
    """1-based line numbers of `new` that differ from `old` (renames keep the line count)."""
    a, b = old.split("\n"), new.split("\n")
    if len(a) != len(b):
        return list(range(1, len(b) + 1))
    return [k + 1 for k, (x, y) in enumerate(zip(a, b)) if x != y]


def clang_format(path, lines, exe):
    args = [exe, "-i", "--style=file"]
    for ln in lines:
        args.append(f"--lines={ln}:{ln}")
    subprocess.run(args + [path], check=True)


def code_identifiers(text):
    found = set()
    for kind, piece in segments(text):
        if kind == "code":
            found.update(IDENT.findall(piece))
    return found


def old_names_used(text, mapping):
    return {t for t in code_identifiers(text) if t in mapping}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(HERE)), help="repository root")
    ap.add_argument("--map", default=os.path.join(HERE, "rename_map.txt"))
    ap.add_argument("--dry-run", action="store_true", help="write nothing, say what would change")
    ap.add_argument("--check", action="store_true", help="list old names still used in code; exit 1 if any")
    ap.add_argument("--no-format", action="store_true", help="do not clang-format the changed lines")
    args = ap.parse_args()

    mapping, _, prose = load_map(args.map)
    root = os.path.abspath(args.root)
    files = list(source_files(root))

    if args.check:
        left = {}
        for path in files:
            with open(path, encoding="utf-8", newline="") as f:
                for name in old_names_used(f.read(), mapping):
                    left.setdefault(name, []).append(os.path.relpath(path, root))
        for name in sorted(left):
            print(f"{name}: {' '.join(left[name])}")
        return 1 if left else 0

    exe = None if args.no_format or args.dry_run else shutil.which("clang-format")
    if not args.no_format and not args.dry_run and exe is None:
        print("clang-format not found: changed lines are left as they are", file=sys.stderr)

    # A file that uses a new name next to its old one (say, new code that defined
    # formatFloat while format_float is still called there) would merge two functions.
    reverse = {v: k for k, v in mapping.items()}
    for path in files:
        with open(path, encoding="utf-8", newline="") as f:
            used = code_identifiers(f.read())
        for t in sorted(used):
            if t in reverse and reverse[t] in used:
                rel = os.path.relpath(path, root)
                print(f"warning: {rel} uses both {reverse[t]} and {t}; check they are one function", file=sys.stderr)

    total, changed = {}, 0
    for path in files:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
        counts = {}
        new = rename_text(text, mapping, counts, prose)
        if new == text:
            continue
        changed += 1
        for k, v in counts.items():
            total[k] = total.get(k, 0) + v
        rel = os.path.relpath(path, root)
        if args.dry_run:
            print(f"{rel}: {sum(counts.values())} renames")
            continue
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(new)
        if exe:
            clang_format(path, changed_lines(text, new), exe)
    print(f"{changed} files changed, {sum(total.values())} occurrences of {len(total)} names "
          f"(table: {len(mapping)} names)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
