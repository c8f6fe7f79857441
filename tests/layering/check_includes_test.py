#!/usr/bin/env python3
"""Tests of check_includes.py: small trees written to a temporary folder and
checked against the repository's own rules.txt or a small rules text."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import check_includes as ci  # noqa: E402

with open(os.path.join(HERE, "rules.txt"), encoding="utf-8") as _f:
    REAL_RULES = _f.read()


def rule_line(text):
    """The line number of a rule in the real rules file, for expected messages."""
    for n, line in enumerate(REAL_RULES.splitlines(), 1):
        if line.split("#", 1)[0].split() == text.split():
            return n
    raise AssertionError(f"no rule {text!r} in rules.txt")


class Tree:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def check(self, rules_text=REAL_RULES):
        return ci.check(self.root, ci.parse_rules(rules_text), "rules.txt")

    def close(self):
        self._dir.cleanup()


class RealRules(unittest.TestCase):
    """Each rule of rules.txt catches the include it is there for, with a
    message naming the file, the line, the include and the rule."""

    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def test_wrong_way_includes_fail_with_the_rule_they_break(self):
        may = 'breaks "{rule}" (rules.txt:{n}; the file is in layer {layer})'
        never = 'breaks "{rule}" (rules.txt:{n})'
        cases = [
            # (file, include, rule as written, layer or None for a `never` rule)
            ("lib/json/json.cpp", "cli/frame/output.h", "lib         may include lib/**", "lib"),
            ("lib/json/json.cpp", "kldr_proto/commander/service/v2/common.pb.h",
             "lib         may include lib/**", "lib"),
            ("lib/json/json.cpp", "arrow/flight/flight.pb.h", "lib         may include lib/**", "lib"),
            ("lib/rpc/rpc.h", "keldra/deployment.h", "lib         may include lib/**", "lib"),
            ("lib/base/error.cpp", "lib/term/color.h", "lib-base    may include lib/base/**", "lib-base"),
            ("lib/json/json_test.cpp", "cli/frame/output.h",
             "lib-tests   may include lib/** tests/fakes/** tests/support/**", "lib-tests"),
            ("api/catalog/records.cpp", "sdk/client.h", "api         may include lib/** api/** kldr_proto/**",
             "api"),
            ("sdk/client.cpp", "cli/frame/reqctx.h",
             "sdk         may include lib/** api/** sdk/** kldr_proto/** arrow/flight/** keldra/**", "sdk"),
            ("local/store/sqlite.cpp", "cli/frame/config.h",
             "local       may include lib/** api/** local/** kldr_proto/** arrow/flight/** opentelemetry/proto/**",
             "local"),
            ("local/store/sqlite.cpp", "sdk/client.h",
             "local       may include lib/** api/** local/** kldr_proto/** arrow/flight/** opentelemetry/proto/**",
             "local"),
            ("cli/frame/output.cpp", "local/store/sqlite.h",
             "cli         may include lib/** api/** sdk/** cli/** kldr_proto/** arrow/flight/** "
             "opentelemetry/proto/** keldra/**", "cli"),
            ("cli/commands/tag_test.cpp", "local/store/sqlite.h", "cli-tests   may include @cli tests/**",
             "cli-tests"),
            ("tests/e2e/tag_test.cpp", "cli/frame/output.h",
             "e2e         may include lib/** api/** local/** tests/** kldr_proto/** arrow/flight/** "
             "opentelemetry/proto/**", "e2e"),
            ("tests/fakes/fake_catalog.cpp", "sdk/client.h",
             "fakes       may include lib/** api/** local/** tests/** kldr_proto/** arrow/flight/** "
             "opentelemetry/proto/**", "fakes"),
            ("cli/frame/output.cpp", "cli/commands/commands.h",
             "cli/frame/**     never includes cli/commands/** cli/app/**", None),
            ("cli/frame/output.h", "cli/app/tree.h", "cli/frame/**     never includes cli/commands/** cli/app/**",
             None),
            ("cli/common/cliparams/cliparams.cpp", "cli/frame/output.h",
             "cli/common/**    never includes cli/frame/** cli/commands/** cli/app/**", None),
            ("cli/commands/tag.cpp", "cli/app/entry.h", "cli/commands/**  never includes cli/app/**", None),
        ]
        for path, include, rule, layer in cases:
            with self.subTest(path=path, include=include):
                self.tree.write(path, f'#include <string>\n#include "{include}"\n')
                template = may if layer else never
                want = f'{path}:2: #include "{include}" ' + template.format(
                    rule=" ".join(rule.split()), n=rule_line(rule), layer=layer)
                self.assertEqual(self.tree.check(), [want])
                os.remove(os.path.join(self.tree.root, path))

    def test_includes_the_layers_allow_pass(self):
        cases = [
            ("lib/arrow/flight.h", "arrow/flight/flight.grpc.pb.h"),
            ("lib/arrow/flight_test.cpp", "arrow/flight/flight.pb.h"),
            ("lib/trace/otlp.h", "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"),
            ("lib/pbjson/pbjson_test.cpp", "kldr_proto/commander/service/v2/get_jobs.pb.h"),
            ("lib/trace/exporter_test.cpp", "tests/fakes/fake_otlp.h"),
            ("lib/base/strings_test.cpp", "lib/json/json.h"),
            ("sdk/client.h", "kldr_proto/commander/service/v2/common.pb.h"),
            ("local/runner/flight_server.cpp", "arrow/flight/flight.grpc.pb.h"),
            ("cli/frame/reqctx_test.cpp", "cli/app/tree.h"),
            ("cli/commands/tag_test.cpp", "cli/app/tree.h"),
            ("cli/app/tree.cpp", "cli/commands/commands.h"),
            ("cli/frame/version.cpp", "keldra/deployment.h"),
            ("tests/fakes/fake_catalog.cpp", "local/store/catalog_store.h"),
            ("tests/fuzz/config_fuzz.cpp", "cli/frame/config.h"),
            ("bench/local_bench.cpp", "kldr_proto/commander/service/v2/service.grpc.pb.h"),
            ("local/commander/commander_server.cpp", "google/protobuf/util/time_util.h"),
        ]
        for path, include in cases:
            self.tree.write(path, f'#include "{include}"\n')
        self.assertEqual(self.tree.check(), [])

    def test_a_test_file_never_mixes_the_two_programs(self):
        rule = "tests/** never mixes cli/** local/**"
        self.tree.write("tests/fuzz/both_fuzz.cpp",
                        '#include "cli/frame/config.h"\n#include <vector>\n#include "local/store/sqlite.h"\n')
        self.assertEqual(self.tree.check(), [
            f'tests/fuzz/both_fuzz.cpp:3: #include "local/store/sqlite.h" breaks "{rule}" '
            f'(rules.txt:{rule_line(rule)}; line 1 includes "cli/frame/config.h")'
        ])


SMALL_RULES = """
roots lib app
generated gen/
layer lib-tests lib/**/*_test.cpp
layer lib lib/**
layer app app/**
lib       may include lib/**
lib-tests may include @lib app/testing/**
app       may include lib/** app/** gen/**
app/low/** never includes app/high/**
allow lib/speaks/** gen/**   it compiles that protocol
"""


class Checker(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def check(self):
        return self.tree.check(SMALL_RULES)

    def test_every_include_form_is_read(self):
        self.tree.write("lib/a/x.cpp", "\n".join([
            '#include <lib/a/ok.h>',
            '  #  include "app/quoted.h"',
            '#include <app/angled.h>',
            '// #include "app/commented.h"',
            '#include "../../app/relative.h"',
            '#include "gen/x.pb.h"',
            '#include "yaml-cpp/yaml.h"',
        ]) + "\n")
        self.tree.write("app/relative.h", "")
        got = self.check()
        self.assertEqual([p.split(" breaks ")[0] for p in got], [
            'lib/a/x.cpp:2: #include "app/quoted.h"',
            'lib/a/x.cpp:3: #include "app/angled.h"',
            'lib/a/x.cpp:5: #include "../../app/relative.h"',
            'lib/a/x.cpp:6: #include "gen/x.pb.h"',
        ])

    def test_an_include_beside_the_file_is_checked_as_the_file_it_names(self):
        self.tree.write("app/low/x.S", '#include "y.h"\n')
        self.tree.write("app/low/y.h", "")
        self.tree.write("app/low/z.cpp", '#include "../high/h.h"\n')
        self.tree.write("app/high/h.h", "")
        self.assertEqual(self.check(), [
            'app/low/z.cpp:1: #include "../high/h.h" breaks "app/low/** never includes app/high/**" (rules.txt:10)'
        ])

    def test_first_matching_layer_and_layer_references(self):
        self.tree.write("lib/a/x_test.cpp", '#include "app/testing/fake.h"\n#include "lib/b/y.h"\n')
        self.tree.write("lib/a/x.cpp", '#include "app/testing/fake.h"\n')
        self.assertEqual(self.check(), [
            'lib/a/x.cpp:1: #include "app/testing/fake.h" breaks "lib may include lib/**" '
            "(rules.txt:7; the file is in layer lib)"
        ])

    def test_an_exception_covers_only_its_files_and_includes(self):
        self.tree.write("lib/speaks/x.h", '#include "gen/p.pb.h"\n')
        self.tree.write("lib/other/x.h", '#include "gen/p.pb.h"\n')
        self.tree.write("lib/speaks/y.h", '#include "app/a.h"\n')
        self.assertEqual([p.split(":")[0] for p in self.check()], ["lib/other/x.h", "lib/speaks/y.h"])

    def test_files_outside_every_layer_and_build_trees(self):
        rules = SMALL_RULES.replace("roots lib app", "roots lib app tools")
        self.tree.write("tools/gen.cpp", "")
        self.tree.write("tools/notes.txt", "#include \"app/x.h\"\n")
        self.tree.write("app/build/CMakeCache.txt", "")
        self.tree.write("app/build/proto/x.pb.h", '#include "lib/nothing.h"\n#include "tools/gen.h"\n')
        self.tree.write("app/node_modules/m/x.h", '#include "tools/gen.h"\n')
        self.assertEqual(self.tree.check(rules), [
            "tools/gen.cpp: no layer in rules.txt holds this file; add it to a layer's patterns"
        ])

    def test_mistakes_in_the_rules_are_reported(self):
        cases = [
            ("roots lib\nlayer lib lib/**\n", "no 'may include' rule for layer lib"),
            ("roots lib\nlib may include lib/**\n", "rules.txt:2: no layer lib defined above"),
            ("roots lib\nlayer lib lib/**\nlib may include @app\n", "rules.txt:3: @app names no layer"),
            ("roots lib\nlayer lib lib/**\nlayer lib x/**\n", "rules.txt:3: layer lib is defined twice"),
            ("roots lib\nallow lib/** gen/**\n", "rules.txt:2: an exception needs"),
            ("roots lib\nlib/** sometimes includes x\n", "rules.txt:2: not a rule"),
            ("layer lib lib/**\nlib may include lib/**\n", "no 'roots' line"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                with self.assertRaises(ci.RulesError) as e:
                    ci.parse_rules(text)
                self.assertIn(want, str(e.exception))

    def test_patterns(self):
        cases = [
            ("lib/**", "lib/a/b.h", True),
            ("lib/**", "libx/a.h", False),
            ("lib/**/*_test.cpp", "lib/a_test.cpp", True),
            ("lib/**/*_test.cpp", "lib/a/b/c_test.cpp", True),
            ("lib/**/*_test.cpp", "lib/a/test.cpp", False),
            ("cli/frame/*_test.cpp", "cli/frame/sub/x_test.cpp", False),
            ("cli/app/tree.h", "cli/app/tree.hpp", False),
            ("a.h", "a_h", False),
        ]
        for pattern, path, want in cases:
            with self.subTest(pattern=pattern, path=path):
                self.assertEqual(ci.Pattern(pattern).matches(path), want)


if __name__ == "__main__":
    unittest.main()
