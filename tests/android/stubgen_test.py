#!/usr/bin/env python3
"""The stub generator's rules, on a small map that has each of them: which names a stub of an
ABI and API level defines, as data or code, weak or not, under which version node.

    stubgen_test.py
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STUBGEN = os.path.join(HERE, "..", "..", "tools", "android", "stubgen.py")

MAP = """\
# A comment line
LIBX {
  global:
    always;
    later; # introduced=23
    early_on_arm; # introduced=24 introduced-arm=9
    arm_only; # arm
    not_arm; # arm64 x86_64
    counter; # var
    maybe; # weak
    for_platform; # platform-only
    for_apex; # apex
    for_vendors; # llndk
    unversioned_below_24; # versioned=24
  extern "C++" {
    "cxx::name*";
  };
  local:
    *;
};

LIBX_N { # introduced-arm64=24
  global:
    from_n;
} LIBX;

LIBX_P { # introduced=28
  global:
    from_p;
} LIBX_N;

LIBX_PRIVATE {
  global:
    private_one;
};

LIBX_OLD { # arm platform-only
  global:
    old_one;
};
"""


def generate(arch, api):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "x.map.txt")
        with open(path, "w") as f:
            f.write(MAP)
        stub, script = os.path.join(work, "x.c"), os.path.join(work, "x.map")
        subprocess.run([sys.executable, STUBGEN, path, arch, str(api), stub, script], check=True)
        with open(stub) as source, open(script) as nodes:
            return source.read().splitlines(), nodes.read()


class Rules(unittest.TestCase):
    def test_names_per_abi_and_level(self):
        cases = [
            ("arm64", 21, ["always", "not_arm", "counter", "maybe", "unversioned_below_24"]),
            ("arm", 21, ["always", "early_on_arm", "arm_only", "counter", "maybe",
                         "unversioned_below_24", "from_n"]),
            ("x86_64", 24, ["always", "later", "early_on_arm", "not_arm", "counter", "maybe",
                            "unversioned_below_24", "from_n"]),
            ("arm64", 28, ["always", "later", "early_on_arm", "not_arm", "counter", "maybe",
                           "unversioned_below_24", "from_n", "from_p"]),
        ]
        for arch, api, want in cases:
            with self.subTest(arch=arch, api=api):
                source, _ = generate(arch, api)
                have = [re.search(r"(\w+)(?:\(void\)| =)", line).group(1) for line in source]
                self.assertEqual(have, want)

    def test_data_weak_and_code(self):
        source, _ = generate("arm64", 21)
        self.assertIn("int counter = 0;", source)
        self.assertIn("__attribute__((weak)) void maybe(void) {}", source)
        self.assertIn("void always(void) {}", source)

    def test_version_nodes(self):
        _, script = generate("arm", 21)
        self.assertIn("LIBX {\n  global:\n    always;\n", script)
        # Below its versioned= level a name is defined without a version.
        self.assertNotIn("unversioned_below_24;", script)
        self.assertIn("LIBX_N {\n  global:\n    from_n;\n} LIBX;\n", script)
        for absent in ["LIBX_P", "LIBX_PRIVATE", "LIBX_OLD", "cxx::name"]:
            self.assertNotIn(absent, script)
        _, script = generate("arm", 24)
        self.assertIn("unversioned_below_24;", script)


if __name__ == "__main__":
    unittest.main()
