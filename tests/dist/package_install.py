"""The .deb on a fresh Debian 12: in a minimal root made by debootstrap, `apt install ./DEB` brings
its dependencies and makes the system user ftpserv with its folder, enabling nothing; the
program runs, serves a folder shared in one command to a download as that user, the way the
service runs it; removing keeps /var/lib/ftpserv and purging takes it. Skipped without root or
debootstrap, and when no Debian mirror answers within the time given.

    package_install.py CPACK BUILD
"""
import ftplib
import glob
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from dist_support import WAIT, make_package, run, skip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
import headless_ftpserv  # noqa: E402
from headless_ftpserv import Run  # noqa: E402

CPACK = BUILD = None  # set from the command line
BOOTSTRAP_TIME = 300  # seconds for debootstrap, and again for apt to fetch what the package needs
STATE = "/var/lib/ftpserv"


def mirror():
    """The Debian mirror this machine's apt uses, or Debian's own."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as sources:
                found = re.search(r"^(?:URIs:|deb)\s+(?:\[[^]]*\]\s+)?(\S*/debian)/?\s*$",
                                  sources.read(), re.MULTILINE)
        except (IsADirectoryError, FileNotFoundError):
            continue
        if found:
            return found.group(1)
    return "http://deb.debian.org/debian"


def mounts_below(root):
    with open("/proc/mounts") as mounts:
        points = [line.split()[1] for line in mounts]
    return sorted((point for point in points if point == root or point.startswith(root + "/")),
                  key=len, reverse=True)


class PackageInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("debootstrap"):
            skip("a Debian root needs root and debootstrap")
        cls.temp = tempfile.TemporaryDirectory()
        cls.deb = make_package(CPACK, BUILD, cls.temp.name)
        cls.root = os.path.join(cls.temp.name, "root")
        try:
            made = run(["debootstrap", "--variant=minbase", "bookworm", cls.root, mirror()],
                       timeout=BOOTSTRAP_TIME)
        except subprocess.TimeoutExpired:
            made = None
        if made is None or made.returncode != 0:
            cls.tearDownClass()
            skip("debootstrap made no Debian 12 root in time: "
                 + (made.stdout[-500:] if made else f"over {BOOTSTRAP_TIME} s"))
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(cls.root, "proc")],
                       check=True, timeout=WAIT)
        try:
            updated = cls.chroot(["apt-get", "update"], timeout=BOOTSTRAP_TIME)
        except subprocess.TimeoutExpired:
            updated = None
        if updated is None or updated.returncode != 0:
            cls.tearDownClass()
            skip("apt-get update found no mirror in the new root")
        shutil.copy(cls.deb, os.path.join(cls.root, "tmp"))
        cls.installed = cls.chroot(
            ["sh", "-c", f"cd /tmp && apt install -y ./{os.path.basename(cls.deb)}"],
            timeout=BOOTSTRAP_TIME)

    @classmethod
    def tearDownClass(cls):
        # Nothing below the root is deleted while anything is mounted there.
        for point in mounts_below(cls.root):
            if subprocess.run(["umount", point], timeout=WAIT).returncode != 0:
                subprocess.run(["umount", "-l", point], timeout=WAIT)
        if mounts_below(cls.root):
            raise RuntimeError(f"still mounted, left in place: {mounts_below(cls.root)}")
        cls.temp.cleanup()

    @classmethod
    def chroot(cls, command, timeout=WAIT):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
               "LANG": "C.UTF-8", "USER": "root", "LOGNAME": "root", "HOME": "/root"}
        return run(["chroot", cls.root, *command], timeout=timeout, env=env)

    def inside(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_1_apt_installs_it_with_its_dependencies_and_its_user(self):
        installed = self.installed
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        version = self.chroot(["ftpserv", "--version"])
        self.assertEqual((version.returncode, version.stdout), (0, "ftpserv 1.0\n"), version.stderr)
        user = self.chroot(["getent", "passwd", "ftpserv"]).stdout.strip().split(":")
        self.assertEqual(user[5:], [STATE, "/usr/sbin/nologin"], user)
        info = os.stat(self.inside(STATE))
        self.assertEqual((info.st_uid, oct(info.st_mode & 0o777)), (int(user[2]), "0o750"))
        self.assertFalse(os.path.lexists(
            self.inside("/etc/systemd/system/multi-user.target.wants/ftpserv.service")))

    def test_2_a_shared_folder_serves_a_download_as_the_services_user(self):
        os.makedirs(self.inside("/srv/pub"))
        with open(self.inside("/srv/pub/hello.txt"), "wb") as f:
            f.write(b"from a fresh Debian 12\r\n")
        headless_ftpserv.FTPSERV = shutil.which("chroot")  # Run puts it first
        # As systemd starts the service, but without its sandbox.
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "USER": "ftpserv", "LOGNAME": "ftpserv",
               "HOME": STATE, "XDG_CONFIG_HOME": STATE}
        server = Run(["--userspec=ftpserv:ftpserv", self.root, "ftpserv", "--headless",
                      "--port", "0", "--data-dir", STATE, "--share", "/srv/pub"], env)
        self.addCleanup(server.kill)
        line = server.wait_for("<rest> ! Listening on port <rest>")
        port = int(re.search(r"Listening on port (\d+) ", line).group(1))
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.addCleanup(ftp.close)
        ftp.login("anyone", "anything")
        received = io.BytesIO()
        ftp.retrbinary("RETR hello.txt", received.write)
        self.assertEqual(received.getvalue(), b"from a fresh Debian 12\r\n")
        ftp.quit()
        server.process.send_signal(signal.SIGTERM)
        status, _, errors = server.finish()
        self.assertEqual((status, errors), (0, []))
        self.assertTrue(os.path.isfile(self.inside(STATE + "/ftpserv.ini")))

    def test_3_remove_keeps_the_data_and_purge_takes_it(self):
        removed = self.chroot(["apt-get", "remove", "-y", "ftpserv"], timeout=120)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(self.inside("/usr/bin/ftpserv")))
        self.assertTrue(os.path.isfile(self.inside(STATE + "/ftpserv-key.pem")))
        purged = self.chroot(["apt-get", "purge", "-y", "ftpserv"], timeout=120)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertFalse(os.path.exists(self.inside(STATE)))


if __name__ == "__main__":
    CPACK, BUILD = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
