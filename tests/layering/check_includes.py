#!/usr/bin/env python3
"""Fails on an #include that goes against the layer order of this repository.

Every C and C++ source and header under the repository's folders is read
(header-only ones, tests, fuzz targets and benchmarks too), and each include
of a path of this repository or of its generated protocol code is checked
against the rules in rules.txt (next to this script unless --rules says
otherwise). A compiler catches a wrong-way include only when some target of
the lower layer happens to compile it; this reads every file.

  check_includes.py [--rules FILE] [REPO]

Exit status 0 when every include keeps the rules, 1 with one line per broken
rule (file:line, the include, the rule and where it is written), 2 when the
rules file itself is wrong.
"""

import argparse
import fnmatch
import os
import re
import sys

SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc", ".ipp", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# Folders never holding code of ours: dependencies installed for tests, VCS data.
SKIP_DIRS = {"node_modules", ".git"}


class RulesError(Exception):
    pass


def glob_regex(pattern):
    """A path pattern: `**` spans folders, `*` and `?` stay within one name."""
    out, i = "", 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out += "(?:.*/)?"
            i += 3
        elif pattern.startswith("**", i):
            out += ".*"
            i += 2
        elif pattern[i] == "*":
            out += "[^/]*"
            i += 1
        elif pattern[i] == "?":
            out += "[^/]"
            i += 1
        else:
            out += re.escape(pattern[i])
            i += 1
    return re.compile(out + r"\Z")


class Pattern:
    def __init__(self, text):
        self.text = text
        self.regex = glob_regex(text)

    def matches(self, path):
        return self.regex.match(path) is not None


class Rule:
    """One line of the rules file, quoted as written in messages."""

    def __init__(self, kind, source, patterns, line, text):
        self.kind = kind  # "may", "never" or "mixes"
        self.source = source  # a layer name (may) or a Pattern (never, mixes)
        self.patterns = patterns
        self.line = line
        self.text = text


class Rules:
    def __init__(self):
        self.roots = []  # folders of this repository whose files are checked
        self.generated = []  # include prefixes of generated code
        self.layers = []  # (name, [Pattern]) in the order written
        self.allowed = {}  # layer name -> Rule("may")
        self.never = []
        self.mixes = []
        self.exceptions = []  # (file Pattern, include Pattern, reason, line)

    def layer_of(self, path):
        for name, patterns in self.layers:
            if any(p.matches(path) for p in patterns):
                return name
        return None

    def is_ours(self, include):
        first = include.split("/", 1)[0]
        return first in self.roots or any(include.startswith(g) for g in self.generated)


def parse_rules(text, name="rules.txt"):
    rules = Rules()
    layer_names = set()
    for n, raw in enumerate(text.splitlines(), 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        line = " ".join(words)  # quoted in messages without the alignment

        def fail(why):
            raise RulesError(f"{name}:{n}: {why}: {raw.strip()}")

        if words[0] == "roots":
            rules.roots += [w.rstrip("/") for w in words[1:]]
        elif words[0] == "generated":
            rules.generated += words[1:]
        elif words[0] == "layer":
            if len(words) < 3:
                fail("a layer needs a name and file patterns")
            if words[1] in layer_names:
                fail(f"layer {words[1]} is defined twice")
            layer_names.add(words[1])
            rules.layers.append((words[1], [Pattern(w) for w in words[2:]]))
        elif words[0] == "allow":
            # allow <file pattern> <include pattern> <reason...>
            if len(words) < 4:
                fail("an exception needs a file pattern, an include pattern and its reason")
            rules.exceptions.append((Pattern(words[1]), Pattern(words[2]), " ".join(words[3:]), n))
        elif words[1:3] == ["may", "include"]:
            if words[0] not in layer_names:
                fail(f"no layer {words[0]} defined above")
            if words[0] in rules.allowed:
                fail(f"layer {words[0]} already has its rule")
            patterns = []
            for w in words[3:]:
                if w.startswith("@"):
                    if w[1:] not in rules.allowed:
                        fail(f"{w} names no layer whose rule is written above")
                    patterns += rules.allowed[w[1:]].patterns
                else:
                    patterns.append(Pattern(w))
            rules.allowed[words[0]] = Rule("may", words[0], patterns, n, line)
        elif words[1:3] == ["never", "includes"]:
            rules.never.append(Rule("never", Pattern(words[0]), [Pattern(w) for w in words[3:]], n, line))
        elif words[1:3] == ["never", "mixes"]:
            if len(words) != 5:
                fail("a mixing rule names two include patterns")
            rules.mixes.append(Rule("mixes", Pattern(words[0]), [Pattern(w) for w in words[3:]], n, line))
        else:
            fail("not a rule")
    missing = [layer for layer, _ in rules.layers if layer not in rules.allowed]
    if missing:
        raise RulesError(f"{name}: no 'may include' rule for layer {', '.join(missing)}")
    if not rules.roots:
        raise RulesError(f"{name}: no 'roots' line")
    return rules


def source_files(repo, rules):
    """Paths relative to the repository of every C/C++ file in its root folders."""
    for root in rules.roots:
        top = os.path.join(repo, root)
        for folder, dirs, files in os.walk(top):
            # A build tree inside a root folder holds generated code, not ours.
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS
                             and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
            for f in sorted(files):
                if f.endswith(SOURCE_EXTS):
                    yield os.path.relpath(os.path.join(folder, f), repo).replace(os.sep, "/")


def includes(repo, path, rules):
    """(line number, include as written, repository path it names) of each checked include."""
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            written = m.group(2)
            target = written
            if not rules.is_ours(written):
                # A quoted name that is not rooted may sit next to the file.
                beside = os.path.normpath(os.path.join(os.path.dirname(path), written)).replace(os.sep, "/")
                if m.group(1) != '"' or not os.path.isfile(os.path.join(repo, beside)):
                    continue
                target = beside
            yield n, written, target


def check(repo, rules, rules_name="rules.txt"):
    problems = []
    for path in source_files(repo, rules):
        layer = rules.layer_of(path)
        if layer is None:
            problems.append(f"{path}: no layer in {rules_name} holds this file; add it to a layer's patterns")
            continue
        allowed = rules.allowed[layer]
        never = [r for r in rules.never if r.source.matches(path)]
        mixes = [r for r in rules.mixes if r.source.matches(path)]
        exempt = [(inc, why) for f, inc, why, _ in rules.exceptions if f.matches(path)]
        seen = []
        for n, written, target in includes(repo, path, rules):
            seen.append((n, written, target))
            if any(inc.matches(target) for inc, _ in exempt):
                continue
            where = f'{path}:{n}: #include "{written}"'
            if not any(p.matches(target) for p in allowed.patterns):
                problems.append(f'{where} breaks "{allowed.text}" ({rules_name}:{allowed.line}; '
                                f"the file is in layer {layer})")
            for r in never:
                if any(p.matches(target) for p in r.patterns):
                    problems.append(f'{where} breaks "{r.text}" ({rules_name}:{r.line})')
        for r in mixes:
            a = [(n, w) for n, w, t in seen if r.patterns[0].matches(t)]
            b = [(n, w) for n, w, t in seen if r.patterns[1].matches(t)]
            if a and b:
                problems.append(f'{path}:{b[0][0]}: #include "{b[0][1]}" breaks "{r.text}" ({rules_name}:{r.line}; '
                                f'line {a[0][0]} includes "{a[0][1]}")')
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rules", default=os.path.join(here, "rules.txt"))
    parser.add_argument("repo", nargs="?", default=os.path.normpath(os.path.join(here, "..", "..")))
    args = parser.parse_args(argv)
    rules_name = os.path.relpath(args.rules, args.repo)
    try:
        with open(args.rules, encoding="utf-8") as f:
            rules = parse_rules(f.read(), rules_name)
    except (OSError, RulesError) as e:
        print(e, file=sys.stderr)
        return 2
    problems = check(args.repo, rules, rules_name)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layer rules", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
