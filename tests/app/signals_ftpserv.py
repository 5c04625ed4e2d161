"""The program and its signals: SIGTERM ends every session with 421 (a transfer's 426 first, a
partial upload logged as failed) and then runs the close sequence; SIGHUP without a display
reads FTPUSERS.DAT and ftpserv.ini again and says what changed, and with a window ends the run
as SIGTERM does. Every wait is bounded."""
import ftplib
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_ftpserv  # noqa: E402
from headless_ftpserv import STAMP, WAIT, Run, prepare  # noqa: E402
from ftpusers import RECORD_COUNT, RECORD_SIZE, record  # noqa: E402

TRIES = 5  # ports taken by someone else between the probe and the start


def free_port():
    """A port nobody listens on now; someone may take it before the program does."""
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


def table(*users):
    """A whole FTPUSERS.DAT of these (name, password, path, rights) records."""
    return b"".join(record(*user) for user in users) + record() * (RECORD_COUNT - len(users))


def wait_until(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the condition never held")
        time.sleep(0.02)


class Signals(unittest.TestCase):
    def setUp(self):
        prepare(self, "drive-c")
        os.makedirs(os.path.join(self.drive_c, "pub"))
        self.write_users(("anna", "geheim", "C:\\pub\\", "a"),
                         ("otto", "otto-pw", "C:\\pub\\", "r"))

    def write_users(self, *users):
        self.users = table(*users)
        with open(self.user_file, "wb") as users_file:
            users_file.write(self.users)
        os.chmod(self.user_file, 0o644)

    def write_settings(self, data="", limits=""):
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n\n[Data]\n{data}\n\n[Limits]\n{limits}\n")

    def start(self, data="", headless=True, port_setting=False):
        """A run that listens, on a port the probe found free, given with --port or, with
        port_setting, as [Data] Port; tried again when someone else took the port first."""
        for _ in range(TRIES):
            port = free_port()
            self.write_settings((f"Port={port}\n" if port_setting else "Port=2121\n") + data)
            args = [] if port_setting else ["--port", str(port)]
            run = Run((["--headless"] if headless else []) + args + ["--data-dir", self.data],
                      self.env)
            self.addCleanup(run.kill)
            if self.started(run, port, headless):
                return run, port
            run.kill()
        self.fail(f"no free port in {TRIES} tries")

    def started(self, run, port, headless):
        if headless:
            try:
                run.wait_for("<stamp> ! Velbrost FTP Server started")
                return True
            except AssertionError:
                # A port someone else took ends a run without a display at once.
                try:
                    if run.process.wait(timeout=WAIT) != 0:
                        return False
                except subprocess.TimeoutExpired:
                    pass
                raise
        # A window writes no log to standard output: ours is the server otto logs in to, as
        # only this test's users can.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and run.process.poll() is None:
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=WAIT)
                ftp.login("otto", "otto-pw")
                ftp.close()
                return True
            except (OSError, ftplib.Error):
                time.sleep(0.05)
        return False

    def login(self, port, user="anna", password="geheim"):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.addCleanup(ftp.close)
        self.assertEqual(ftp.login(user, password), f"230 User {user} logged in.")
        return ftp

    def log_of(self, run, rest):
        return "\n".join(run.lines + rest)

    def assert_saved(self):
        with open(self.user_file, "rb") as users_file:
            self.assertEqual(users_file.read(), self.users)
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600)

    def test_sigterm_sends_every_session_421_and_a_cut_off_upload_is_logged_as_failed(self):
        with open(os.path.join(self.drive_c, "pub", "big.bin"), "wb") as big:
            big.write(b"b" * (32 << 20))
        run, port = self.start()
        idle = self.login(port)
        downloader = self.login(port)
        uploader = self.login(port)
        download = downloader.transfercmd("RETR big.bin")
        self.assertEqual(len(download.recv(4096, socket.MSG_WAITALL)), 4096)
        upload = uploader.transfercmd("STOR up.bin")
        upload.sendall(b"u" * 100000)
        partial = os.path.join(self.drive_c, "pub", "up.bin")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) == 100000)

        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(idle.getline(), "421 Server shutting down.")
        while download.recv(1 << 20):
            pass
        for ftp in (downloader, uploader):
            self.assertEqual([ftp.getline(), ftp.getline()],
                             ["426 Connection closed; server shutting down.",
                              "421 Server shutting down."])
        for connection in (download, upload, idle, downloader, uploader):
            connection.close()

        status, rest, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        log = self.log_of(run, rest)
        self.assertRegex(log, STAMP + r" User: anna failed to write C:\\pub\\up\.bin on Server")
        self.assertRegex(log, STAMP + r" User: anna failed to load C:\\pub\\big\.bin from Server")
        self.assertNotIn("wrote", log)
        self.assertRegex(rest[-1], "^" + STAMP + r" ! Velbrost FTP Server stopped$")
        self.assertEqual(os.path.getsize(partial), 100000, "a partial upload is kept")
        self.assert_saved()

    def test_sighup_without_a_display_reloads_the_users_and_the_settings(self):
        run, port = self.start("TransferThreads=2\n")
        before = self.login(port)
        self.write_users(("anna", "neu-1", "C:\\pub\\", "a"), ("frank", "frank-pw", "C:\\pub\\", "r"))
        self.write_settings("Port=2122\nAddr=127.0.0.1\nTransferThreads=1\n", "IdleTimeout=60\n")
        run.process.send_signal(signal.SIGHUP)
        for line in ["<stamp> ! Reloaded FTPUSERS.DAT: "
                     "1 user added (frank), 1 removed (otto), 1 changed (anna)",
                     "<stamp> ! Reloaded ftpserv.ini: "
                     "[Data] Addr :: -> 127.0.0.1, [Limits] IdleTimeout 900 -> 60",
                     "<stamp> ! Reloaded ftpserv.ini, for the next start: "
                     "[Data] Port 2121 -> 2122, [Data] TransferThreads 2 -> 1",
                     "<stamp> ! Velbrost FTP Server stopped",
                     "<stamp> ! Velbrost FTP Server started"]:
            run.wait_for(line)
        self.assertEqual(before.voidcmd("NOOP"), "200 Ok. Parameter was ''.")
        self.login(port, "frank", "frank-pw").quit()
        self.login(port, "anna", "neu-1").quit()
        for user, password in (("otto", "otto-pw"), ("anna", "geheim")):
            with self.subTest(user=user, password=password):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=WAIT)
                with self.assertRaises(ftplib.error_perm):
                    ftp.login(user, password)
                ftp.close()
        in_force = self.users

        # A file that cannot be read leaves the users in force; the settings as in force again.
        with open(self.user_file, "r+b") as users_file:
            users_file.truncate(3 * RECORD_SIZE)
        self.write_settings("Port=2122\nAddr=127.0.0.1\nTransferThreads=2\n", "IdleTimeout=60\n")
        run.process.send_signal(signal.SIGHUP)
        failed = run.wait_for_match("^" + STAMP + re.escape(
            " ! Reloading FTPUSERS.DAT failed, the users in force stay: "))
        self.assertIn(self.user_file, failed)
        run.wait_for("<stamp> ! Reloaded ftpserv.ini: no change")
        self.login(port, "frank", "frank-pw").quit()
        self.assertIsNone(run.process.poll())

        before.close()
        run.process.send_signal(signal.SIGTERM)
        status, rest, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        log = self.log_of(run, rest)
        for password in ("geheim", "neu-1", "frank-pw", "otto-pw"):
            self.assertNotIn(password, log)
        # The close wrote back the table in force, and left the port as the file has it.
        self.users = in_force
        self.assert_saved()
        with open(self.settings) as ini:
            self.assertIn("Port=2122", ini.read())

    def test_sighup_moves_the_listener_to_a_changed_port(self):
        run, old_port = self.start(port_setting=True)
        kept = self.login(old_port)
        named = old_port  # the port the file names
        for _ in range(TRIES):
            new_port = free_port()
            self.write_settings(f"Port={new_port}\n")
            run.process.send_signal(signal.SIGHUP)
            run.wait_for(f"<stamp> ! Reloaded ftpserv.ini: [Data] Port {named} -> {new_port}")
            round_begins = len(run.lines)
            run.wait_for("<stamp> ! Velbrost FTP Server started")
            named = new_port
            # Someone else took the port: the server went back to the one it had.
            if not any(" ! Cannot listen on " in line for line in run.lines[round_begins:]):
                break
        else:
            self.fail(f"no free port in {TRIES} tries")
        self.login(new_port).quit()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", old_port), timeout=WAIT).close()
        self.assertEqual(kept.voidcmd("NOOP"), "200 Ok. Parameter was ''.")
        kept.close()
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish()[0], 0)

    def test_sighup_with_a_window_ends_the_run_as_sigterm_does(self):
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        run, port = self.start(headless=False)
        ftp = self.login(port)
        run.process.send_signal(signal.SIGHUP)
        self.assertEqual(ftp.getline(), "421 Server shutting down.")
        ftp.close()
        self.assertEqual(run.process.wait(timeout=WAIT), 0)
        self.assert_saved()
        with open(self.settings) as ini:
            self.assertIn("[Window]", ini.read())


if __name__ == "__main__":
    headless_ftpserv.FTPSERV = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
