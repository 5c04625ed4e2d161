"""tools/add-user.py, a wrapper of "ftpserv user": the file it writes, what it refuses, a user it
added logging in to the headless program with Python's ftplib, and a user it adds while that
program runs. Every wait is bounded."""
import ftplib
import os
import signal
import stat
import subprocess
import sys
import unittest

import headless_ftpserv
from headless_ftpserv import WAIT, Run, prepare, serve

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ftpusers import RECORD_COUNT, RECORD_SIZE, fields  # noqa: E402

ADD_USER = None  # set from the command line


class AddUser(unittest.TestCase):
    def setUp(self):
        prepare(self, "")
        for folder in ("anna", "bob"):
            os.makedirs(os.path.join(self.drive_c, "srv", folder))
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n")

    def add(self, name, path, rights, password="geheim"):
        return subprocess.run([sys.executable, ADD_USER, "--password-stdin", "--ftpserv",
                               headless_ftpserv.FTPSERV, self.data, name, path, rights],
                              input=password + "\n", env=self.env, capture_output=True, text=True,
                              timeout=WAIT)

    def records(self):
        with open(self.user_file, "rb") as users:
            data = users.read()
        self.assertEqual(len(data), RECORD_COUNT * RECORD_SIZE)
        return [data[i * RECORD_SIZE:(i + 1) * RECORD_SIZE] for i in range(RECORD_COUNT)]

    def test_adds_and_replaces_users_in_a_file_for_the_owner_only(self):
        self.assertEqual(self.add("anna", "C:\\srv\\anna", "r", "lang-und-geheim").returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600)
        self.assertEqual(self.add("bob", "C:\\srv\\bob\\", "a").returncode, 0)
        done = self.add("anna", "C:\\srv\\anna\\", "w", "kurz")
        self.assertEqual((done.returncode, done.stdout.split()[0]), (0, "replaced"))
        records = self.records()
        self.assertEqual(fields(records[0]), ("anna", "kurz", "C:\\srv\\anna\\", "w"))
        self.assertNotIn(b"geheim", records[0], "no tail of the old password is left")
        self.assertEqual(fields(records[1]), ("bob", "geheim", "C:\\srv\\bob\\", "a"))
        self.assertEqual({fields(r) for r in records[2:]}, {("", "", "", "r")})
        self.assertNotIn("kurz", done.stdout + done.stderr)

    def test_refuses_the_program_folder_and_bad_values(self):
        cases = [
            ("anna", "C:\\data", "r"),      # the program folder itself
            ("anna", "c:\\DATA\\", "r"),
            ("anna", "C:\\", "r"),          # a folder that contains it
            ("anna", "C:\\srv\\..\\", "r"),
            ("anna", "\\srv\\anna", "r"),   # no drive
            ("anna", "C:\\srv\\anna", "rw"),
            (" ", "C:\\srv\\anna", "r"),
            ("n" * 51, "C:\\srv\\anna", "r"),
        ]
        for name, path, rights in cases:
            with self.subTest(name=name, path=path, rights=rights):
                self.assertNotEqual(self.add(name, path, rights).returncode, 0)
                self.assertFalse(os.path.exists(self.user_file))

    def test_an_added_user_logs_in_to_the_headless_program(self):
        self.assertEqual(self.add("anna", "C:\\srv\\anna", "r").returncode, 0)
        run = Run(["--headless", "--port", "0", "--data-dir", self.data], self.env)
        self.addCleanup(run.kill)
        port = run.wait_for_start()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
        self.assertEqual(ftp.pwd(), "/")
        ftp.quit()
        run.process.send_signal(signal.SIGTERM)
        status, _, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        self.assertEqual(fields(self.records()[0]), ("anna", "geheim", "C:\\srv\\anna\\", "r"))

    def test_a_user_added_while_the_program_runs_logs_in_at_once_and_stays(self):
        run, port = serve(self)
        done = self.add("anna", "C:\\srv\\anna", "a")
        self.assertEqual((done.returncode, done.stdout.split()[0]), (0, "added"))
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
        ftp.quit()
        self.assertEqual(self.add("anna", "C:\\srv\\anna", "r", "neu").returncode, 0)
        run.process.send_signal(signal.SIGTERM)
        status, _, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        self.assertEqual(fields(self.records()[0]), ("anna", "neu", "C:\\srv\\anna\\", "r"))


if __name__ == "__main__":
    headless_ftpserv.FTPSERV = sys.argv[1]
    ADD_USER = sys.argv[2]
    unittest.main(argv=sys.argv[:1])
