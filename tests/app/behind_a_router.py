"""Passive mode behind a router, in a network namespace of the test's own: there the machine has
the address 198.51.100.1 (a documentation network, not a private one) besides loopback, so a
client that comes from it is a client from outside. PASV names the configured PassiveAddress and
a port of the configured range to that client, the local address to one on loopback; a transfer
works through the port the router would forward. Every wait is bounded.

    behind_a_router.py FTPSERV

Without the right to make a network namespace the test is skipped (exit status 77).
"""
import ftplib
import io
import os
import re
import subprocess
import sys
import unittest

import headless_ftpserv
from headless_ftpserv import RECORD_COUNT, WAIT, Run, prepare, record

OUTSIDE = "198.51.100.1"  # the address the clients from outside come from, and go to
ROUTER = "203.0.113.9"    # the router's outside address, as PassiveAddress
PORT = 2121               # nothing else runs in the namespace
FIRST, LAST = 21000, 21009
SKIPPED = 77


class BehindARouter(unittest.TestCase):
    def setUp(self):
        prepare(self, "drive-c")
        os.makedirs(os.path.join(self.drive_c, "pub"))
        with open(os.path.join(self.drive_c, "pub", "a.txt"), "wb") as f:
            f.write(b"through the router\r\n")
        with open(self.user_file, "wb") as users:
            users.write(record("bob", "secret", "C:\\pub\\", "r") +
                        b"".join(record() for _ in range(RECORD_COUNT - 1)))
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n\n[Data]\nPassiveAddress={ROUTER}\n"
                      f"PassivePorts={FIRST}-{LAST}\n")
        run = Run(["--headless", "--port", str(PORT), "--data-dir", self.data], self.env)
        self.addCleanup(run.kill)
        run.wait_for("<stamp> ! Velbrost FTP Server started")

    def login(self, source):
        ftp = ftplib.FTP(source_address=(source, 0))
        ftp.connect(source, PORT, timeout=WAIT)
        self.addCleanup(ftp.close)
        ftp.login("bob", "secret")
        return ftp

    @staticmethod
    def passive_target(reply):
        numbers = [int(n) for n in re.search(r"\((\d+(?:,\d+){5})\)", reply).group(1).split(",")]
        return ".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5]

    def test_a_client_from_outside_gets_the_routers_address_and_a_port_of_the_range(self):
        ftp = self.login(OUTSIDE)
        host, port = self.passive_target(ftp.sendcmd("PASV"))
        self.assertEqual(host, ROUTER)
        self.assertTrue(FIRST <= port <= LAST, port)
        # ftplib connects to the control connection's address, as the router forwards it.
        got = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR a.txt", got.write), "226 File sent ok")
        self.assertEqual(got.getvalue(), b"through the router\r\n")
        self.assertEqual(ftp.sendcmd("EPSV")[:4], "229 ")

    def test_a_client_on_loopback_gets_the_local_address(self):
        ftp = self.login("127.0.0.1")
        host, port = self.passive_target(ftp.sendcmd("PASV"))
        self.assertEqual(host, "127.0.0.1")
        self.assertTrue(FIRST <= port <= LAST, port)


def in_own_namespace():
    """Runs this script again in a network namespace with OUTSIDE on its loopback device."""
    setup = f"ip link set lo up && ip addr add {OUTSIDE}/32 dev lo"
    try:
        ready = subprocess.run(["unshare", "--net", "--", "sh", "-c", setup + " && echo ok"],
                               capture_output=True, text=True, timeout=WAIT)
    except (OSError, subprocess.TimeoutExpired):
        return SKIPPED
    if ready.stdout.strip() != "ok":
        print("no network namespace here:", ready.stderr.strip(), file=sys.stderr)
        return SKIPPED
    inner = [sys.executable, os.path.abspath(__file__), FTPSERV_PATH, "--inside"]
    return subprocess.run(["unshare", "--net", "--", "sh", "-c",
                           setup + ' && exec "$@"', "sh"] + inner, timeout=300).returncode


if __name__ == "__main__":
    FTPSERV_PATH = sys.argv[1]
    if sys.argv[2:] != ["--inside"]:
        sys.exit(in_own_namespace())
    headless_ftpserv.FTPSERV = FTPSERV_PATH
    unittest.main(argv=sys.argv[:1], verbosity=2)
