"""`cmake --install BUILD --prefix TMP`: the tree holds the program, which runs from there, a
desktop entry that desktop-file-validate passes and that starts that program with that icon, the
icon, a manual page that groff renders without a warning, and the unit, which starts the program
of this tree; nothing else.

    install_tree.py CMAKE BUILD
"""
import configparser
import gzip
import os
import shlex
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from dist_support import (INSTALLED, UNIT, WAIT, install, installed_files, read_unit, run,
                          service_setting)

CMAKE = BUILD = None  # set from the command line
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "THE USER SUBCOMMAND", "FILES",
            "SERVICE", "SIGNALS", "EXIT STATUS", "EXAMPLES", "SEE ALSO")


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.prefix = install(CMAKE, BUILD, os.path.join(cls.temp.name, "prefix"))

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_every_file_in_its_place_with_its_mode_and_nothing_else(self):
        self.assertEqual(installed_files(self.prefix), set(INSTALLED))
        for relative, mode in INSTALLED.items():
            with self.subTest(file=relative):
                self.assertEqual(stat.S_IMODE(os.stat(self.path(relative)).st_mode), mode)

    def test_the_program_runs_from_the_tree(self):
        done = run([self.path("bin/ftpserv"), "--version"], timeout=WAIT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "ftpserv 1.0\n", ""))

    def test_the_unit_starts_the_program_of_this_tree(self):
        unit = read_unit(self.path(UNIT))
        program = shlex.split(service_setting(unit, "ExecStart"))[0]
        self.assertEqual(program, self.path("bin/ftpserv"))

    def test_the_desktop_entry_is_valid_and_starts_the_program_with_its_icon(self):
        entry = self.path("share/applications/ftpserv.desktop")
        done = run(["desktop-file-validate", entry])
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        desktop = configparser.ConfigParser(interpolation=None)
        desktop.optionxform = str
        desktop.read(entry, encoding="utf-8")
        keys = desktop["Desktop Entry"]
        self.assertEqual(keys["Exec"].split()[0], "ftpserv")  # found on PATH in bin/
        self.assertEqual(keys["Icon"], "ftpserv")  # found by name in the hicolor theme
        self.assertEqual(keys["Categories"], "Network;FileTransfer;")
        self.assertEqual(keys["Name"], "Hollimer FTP-Server")
        self.assertEqual(keys["Comment"], "FTP-Server für ausgewählte Ordner und Benutzer")

    def test_the_icon_is_a_scalable_picture(self):
        icon = self.path("share/icons/hicolor/scalable/apps/ftpserv.svg")
        root = ElementTree.parse(icon).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual(root.get("viewBox"), "0 0 48 48")

    def test_the_manual_page_renders_without_warnings_with_every_section(self):
        with gzip.open(self.path("share/man/man1/ftpserv.1.gz"), "rt") as page:
            source = page.read()
        groff = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source,
                               capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((groff.returncode, groff.stderr), (0, ""))
        man = run(["man", "--warnings", "-l", self.path("share/man/man1/ftpserv.1.gz")],
                  timeout=WAIT, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING=""))
        self.assertEqual((man.returncode, man.stderr), (0, ""))
        headings = [line for line in man.stdout.splitlines() if line and not line[0].isspace()]
        self.assertEqual(headings[1:-1], list(SECTIONS))
        self.assertTrue(headings[0].startswith("FTPSERV(1)"), headings[0])


if __name__ == "__main__":
    CMAKE, BUILD = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
