"""What an attacker tried against the program as shipped, each a regression test named after
the symptom it guards against: homes that lead to the program's own files, the settings file
in a shared home, and uploads that destroyed what "w" may not change. Every wait is bounded."""
import ftplib
import io
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import headless_ftpserv as headless  # noqa: E402
from ftpusers import RECORD_COUNT, record  # noqa: E402

WAIT = headless.WAIT


class Attacks(unittest.TestCase):
    def setUp(self):
        headless.prepare(self, "")
        self.home = os.path.join(self.drive_c, "srv")
        os.makedirs(self.home)

    def write_users(self, *records):
        with open(self.user_file, "wb") as users:
            users.write(b"".join(records) + b"".join(record() for _ in range(RECORD_COUNT -
                                                                              len(records))))

    def serve(self, settings=""):
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n{settings}")
        return headless.serve(self)

    def login(self, port, name, password):
        ftp = ftplib.FTP()
        self.addCleanup(ftp.close)
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        ftp.login(name, password)
        return ftp

    def test_a_home_replaced_by_a_link_to_the_data_folder_cannot_log_in(self):
        self.write_users(record("mallory", "pw-m1", "C:\\srv\\mallory\\", "r"))
        # The folder was fine when it was added; then it became a link on the host.
        os.symlink(self.data, os.path.join(self.home, "mallory"))
        run, port = self.serve()
        with self.assertRaises(ftplib.error_perm) as refused:
            self.login(port, "mallory", "pw-m1")
        self.assertEqual(str(refused.exception), "530 Login incorrect.")
        run.wait_for("<stamp> User: mallory IP: 127.0.0.1 rejected: the folder C:\\srv\\mallory\\"
                     f" leads into the program folder {self.data}")

    def test_the_settings_file_in_a_shared_home_can_be_neither_read_nor_replaced(self):
        # A home that holds the configuration folder, as a shared home on a desktop does.
        self.write_users(record("anna", "pw-a1", "C:\\", "a"))
        run, port = self.serve("[Limits]\nBanFailures=10\n")
        ftp = self.login(port, "anna", "pw-a1")
        config = os.path.relpath(self.config, self.drive_c)
        for command in (f"RETR {config}/ftpserv.ini", f"STOR {config}/ftpserv.ini",
                        f"STOR {os.path.relpath(self.data, self.drive_c)}/FTPUSERS.DAT"):
            with self.assertRaises(ftplib.error_perm, msg=command) as refused:
                if command.startswith("RETR"):
                    ftp.retrbinary(command, lambda _: None)
                else:
                    ftp.storbinary(command, io.BytesIO(b"[Limits]\nBanFailures=0\n"))
            self.assertIn("No permission", str(refused.exception))
        with self.assertRaises(ftplib.error_perm):
            ftp.delete(f"{config}/ftpserv.ini")
        self.assertNotIn("ftpserv.ini", ftp.nlst(config))
        with open(self.settings) as ini:
            self.assertIn("BanFailures=10", ini.read())

    def test_no_user_is_given_a_folder_that_holds_the_settings_file(self):
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n")
        for folder in ("C:\\config", "C:\\"):
            done = subprocess.run([headless.FTPSERV, "user", "add", "eve", "--folder", folder,
                                   "--password-stdin", "--data-dir", self.data],
                                  input="Pw-e1\n", env=self.env, capture_output=True, text=True,
                                  timeout=WAIT)
            self.assertEqual(done.returncode, 1, done)
            self.assertIn("reaches the folder C:\\config\\ of the settings file"
                          if folder != "C:\\" else "reaches the program folder", done.stderr)

    def test_upload_only_makes_new_files_and_never_empties_one_that_exists(self):
        os.makedirs(os.path.join(self.home, "drop"))
        important = os.path.join(self.home, "drop", "important.dat")
        with open(important, "wb") as file:
            file.write(b"i" * 1000000)
        self.write_users(record("writer", "pw-w1", "C:\\srv\\drop\\", "w"))
        run, port = self.serve()
        ftp = self.login(port, "writer", "pw-w1")
        self.assertEqual(ftp.storbinary("STOR new.dat", io.BytesIO(b"new")), "226 File received ok")
        for command, rest, refusal in (("STOR important.dat", None, "553 Permission Denied"),
                                       ("STOR important.dat", 10, "553 Permission Denied"),
                                       ("APPE important.dat", None, "550 Cannot APPE."),
                                       ("STOR new.dat", None, "553 Permission Denied")):
            with self.assertRaises(ftplib.error_perm, msg=command) as refused:
                ftp.storbinary(command, io.BytesIO(b""), rest=rest)
            self.assertEqual(str(refused.exception), refusal)
        with self.assertRaises(ftplib.error_perm):
            ftp.delete("important.dat")
        self.assertEqual(os.path.getsize(important), 1000000)
        facts = dict(ftp.mlsd(facts=["perm"]))
        self.assertEqual(facts["important.dat"]["perm"], "")
        run.wait_for("<stamp> User: writer  tried to replace C:\\srv\\drop\\important.dat but "
                     "has no permission")

    def test_write_may_replace_lets_upload_only_replace_what_exists(self):
        os.makedirs(os.path.join(self.home, "drop"))
        with open(os.path.join(self.home, "drop", "old.dat"), "wb") as file:
            file.write(b"old")
        self.write_users(record("writer", "pw-w1", "C:\\srv\\drop\\", "w"))
        run, port = self.serve("[Security]\nWriteMayReplace=1\n")
        ftp = self.login(port, "writer", "pw-w1")
        self.assertEqual(ftp.storbinary("STOR old.dat", io.BytesIO(b"replaced")),
                         "226 File received ok")
        self.assertEqual(dict(ftp.mlsd(facts=["perm"]))["old.dat"]["perm"], "wa")
        with self.assertRaises(ftplib.error_perm):
            ftp.delete("old.dat")
        with open(os.path.join(self.home, "drop", "old.dat"), "rb") as file:
            self.assertEqual(file.read(), b"replaced")


if __name__ == "__main__":
    headless.FTPSERV = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
