"""The manual pages as man renders them: no warnings at 80 columns, and each
page names what its program or the header offers (paths from the
environment: TOVIX_MAN_DIR, TOVIX_HEADER and one TOVIX_<PROGRAM> per program)."""

import os
import re
import subprocess
import unittest

MAN_DIR = os.environ["TOVIX_MAN_DIR"]
PROGRAMS = {"tovix.1": os.environ["TOVIX_CLI"], "tovix-sim.1": os.environ["TOVIX_SIM"],
            "tovix-keys.1": os.environ["TOVIX_KEYS"], "tovix-adapter.8": os.environ["TOVIX_ADAPTER"]}
PAGES = [*PROGRAMS, "libtovix.3"]


def render(page: str, width: int) -> subprocess.CompletedProcess:
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    return subprocess.run(["man", "--warnings", "-l", os.path.join(MAN_DIR, page)], capture_output=True,
                          text=True, env=env, timeout=60)


def unwrapped_text(page: str) -> str:
    """The page on lines too long to wrap or hyphenate, so every word stays whole."""
    out = render(page, 1000)
    return out.stdout


class ManualPages(unittest.TestCase):
    def test_each_page_renders_without_warnings(self) -> None:
        for page in PAGES:
            with self.subTest(page=page):
                out = render(page, 80)
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                name, section = page.rsplit(".", 1)
                self.assertIn(f"{name}({section})", out.stdout.splitlines()[0])
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"):
                    self.assertIn(f"\n{heading}\n", out.stdout)

    def test_program_pages_name_every_option_of_the_program(self) -> None:
        for page, program in PROGRAMS.items():
            with self.subTest(page=page):
                help_text = subprocess.run([program, "--help"], capture_output=True, text=True,
                                           timeout=60).stdout
                options = set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", help_text)) - {"-"}
                self.assertTrue(options)
                text = unwrapped_text(page)
                missing = sorted(o for o in options if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", text))
                self.assertEqual(missing, [], f"{page} does not mention these options of --help")

    def test_library_page_names_every_export_and_result_code(self) -> None:
        with open(os.environ["TOVIX_HEADER"]) as header:
            source = header.read()
        exports = re.findall(r"^TOVIX_API [^(]*?\b(tovix_\w+)\(", source, re.M)
        self.assertEqual(len(exports), 18)
        results = re.findall(r"\b(result_\w+) = (-?\d+)", source)
        text = unwrapped_text("libtovix.3")
        for export in exports:
            self.assertIn(f"{export}(", text)
        for name, value in results:
            self.assertRegex(text, rf"{name}\s+│?\s*{re.escape(value)}\b")
        for scheme in ("com:", "udp://", "ze-mra://", "ze-mra:"):
            self.assertIn(scheme, text)
        self.assertIn("\nTHREADS\n", text)


if __name__ == "__main__":
    unittest.main()
