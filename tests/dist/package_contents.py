"""The .deb as cpack makes it: named ftpserv_1.0_ARCH.deb, holding every installed file below
/usr with its mode, owned by root, in folders of their own and nothing else; its control names
the package, its section and the Qt 6, OpenSSL and adduser packages among its dependencies;
its maintainer scripts are executable and read as shell.

    package_contents.py CPACK BUILD
"""
import os
import re
import stat
import sys
import tempfile
import unittest

from dist_support import INSTALLED, make_package, run

CPACK = BUILD = None  # set from the command line
NEEDED = {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libssl3", "adduser"}


def ancestors(path):
    while (path := os.path.dirname(path)) != "/":
        yield path


class PackageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.deb = make_package(CPACK, BUILD, cls.temp.name)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_named_for_the_package_its_version_and_this_architecture(self):
        architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"ftpserv_1.0_{architecture}.deb")

    def test_every_installed_file_below_usr_and_nothing_else(self):
        listing = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files, folders = {}, set()
        for line in listing.stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            path = path.removeprefix(".")
            if mode.startswith("d"):
                folders.add(path.rstrip("/"))
            else:
                files[path] = mode
        expected = {"/usr/" + relative: stat.filemode(stat.S_IFREG | mode)
                    for relative, mode in INSTALLED.items()}
        self.assertEqual(files, expected)
        self.assertEqual(folders, {folder for path in expected for folder in ancestors(path)})

    def test_the_control_names_the_package_and_what_it_needs(self):
        info = run(["dpkg-deb", "--info", self.deb])
        self.assertEqual(info.returncode, 0, info.stderr)
        # The control follows the sizes, each field " Name: value", continued by deeper lines.
        fields = dict(re.findall(r"^ ([A-Z][\w-]*): (.*)$", info.stdout, re.MULTILINE))
        self.assertEqual((fields["Package"], fields["Version"], fields["Section"]),
                         ("ftpserv", "1.0", "net"))
        depends = {alternative.split()[0] for alternative in fields["Depends"].split(",")}
        self.assertLessEqual(NEEDED, depends, fields["Depends"])
        self.assertTrue(fields["Description"].strip(), "no summary line")

    def test_the_maintainer_scripts_are_executable_shell(self):
        control = os.path.join(self.temp.name, "control")
        done = run(["dpkg-deb", "--control", self.deb, control])
        self.assertEqual(done.returncode, 0, done.stderr)
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                checked = run(["sh", "-n", path])
                self.assertEqual((checked.returncode, checked.stderr), (0, ""))


if __name__ == "__main__":
    CPACK, BUILD = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
