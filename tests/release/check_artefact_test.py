#!/usr/bin/env python3
"""scripts/check-artefact against small programs that each break one rule of the release policy,
and against the development build, which must fail its run-time checks."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = sys.argv[1]
DEV_EXE = sys.argv[2]
CHECK = os.path.join(SOURCE_DIR, "scripts", "check-artefact")

C_ZLIB = '#include <zlib.h>\n#include <stdio.h>\nint main(void) { puts(zlibVersion()); return 0; }\n'
CPP_FMT = '#include <fmt/format.h>\nint main() { fmt::print("{}\\n", 42); }\n'
CPP_STREAM = '#include <iostream>\n#include <string>\nint main() { std::cout << std::to_string(42) << std::endl; }\n'
C_PLAIN = '#include <stdio.h>\nint main(void) { puts("x"); return 0; }\n'
C_ARC4RANDOM = '#include <stdlib.h>\n#include <stdio.h>\nint main(void) { printf("%u\\n", arc4random()); return 0; }\n'
C_DEV_HOST = ('#include <stdio.h>\nconst char* api = "http://127.0.0.1:8000/api/v1";\n'
              'int main(void) { puts(api); return 0; }\n')


class CheckArtefact(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def build(self, name, source, compiler, flags):
        src = os.path.join(self.dir.name, name + (".cpp" if compiler == "g++" else ".c"))
        with open(src, "w") as f:
            f.write(source)
        exe = os.path.join(self.dir.name, name)
        subprocess.run([compiler, "-std=c++20" if compiler == "g++" else "-std=gnu11", src, "-o", exe, *flags],
                       check=True)
        return exe

    def check(self, path, run=False):
        args = [CHECK] + ([] if run else ["--no-run"]) + [path]
        p = subprocess.run(args, capture_output=True, text=True, timeout=120)
        return p.returncode, [line for line in p.stdout.splitlines() if line]

    def test_policy_table(self):
        # name, source, compiler, flags, the problem lines expected (none: the file passes)
        cases = [
            ("platform-only", C_ZLIB, "gcc", ["-lz"], []),
            ("fmt-shared", CPP_FMT, "g++", ["-lfmt", "-static-libstdc++", "-static-libgcc"],
             ["NEEDED libfmt.so.9 is not a platform library"]),
            ("libstdc++-shared", CPP_STREAM, "g++", [],
             ["NEEDED libstdc++.so.6 is not a platform library", "NEEDED libgcc_s.so.1 is not a platform library",
              "libstdc++ symbol versions up to GLIBCXX_3.4"]),
            ("runpath", C_PLAIN, "gcc", ["-Wl,-rpath,/opt/bundled/lib", "-Wl,--enable-new-dtags"],
             ["RUNPATH /opt/bundled/lib"]),
            ("rpath", C_PLAIN, "gcc", ["-Wl,-rpath,$ORIGIN/lib", "-Wl,--disable-new-dtags"], ["RPATH $ORIGIN/lib"]),
            ("glibc-2.36", C_ARC4RANDOM, "gcc", [], ["GLIBC_2.36 (needed by arc4random) is newer than GLIBC_2.35"]),
            ("dev-host", C_DEV_HOST, "gcc", [], ["development address 127.0.0.1:8000"]),
        ]
        for name, source, compiler, flags, expected in cases:
            with self.subTest(name):
                rc, lines = self.check(self.build(name, source, compiler, flags))
                self.assertEqual(rc, 1 if expected else 0, lines)
                self.assertEqual(len(lines), len(expected), lines)
                for want in expected:
                    self.assertTrue(any(want in line for line in lines), f"{want!r} not in {lines}")

    def test_not_an_executable(self):
        text = os.path.join(self.dir.name, "notes.txt")
        with open(text, "w") as f:
            f.write("not a program\n")
        rc, lines = self.check(text)
        self.assertEqual(rc, 1)
        self.assertEqual(lines, [f"check-artefact: {text} is not an x86-64 ELF file"])

    def test_development_build_fails_the_run_checks(self):
        # The development build honours the CA setting and automation; only the run shows it.
        rc, lines = self.check(DEV_EXE, run=True)
        self.assertEqual(rc, 1)
        joined = "\n".join(lines)
        self.assertIn("the development CA setting TAVROLIN_DEV_CA_FILE was not refused", joined)
        self.assertIn("--automation was not refused", joined)
        self.assertNotIn("--version answered", joined)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
