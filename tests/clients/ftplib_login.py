"""Python's ftplib logs in and out of a running engine: a real client against real sockets."""
import ftplib
import subprocess
import sys
import unittest


class FtplibLogin(unittest.TestCase):
    def setUp(self):
        self.host = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
        self.port = int(self.host.stdout.readline())

    def tearDown(self):
        self.host.terminate()
        self.host.wait(timeout=10)

    def test_login_commands_and_quit(self):
        ftp = ftplib.FTP()
        self.assertEqual(ftp.connect("127.0.0.1", self.port, timeout=10),
                         "220 Hollimer FTP Server ready")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login("bob", "wrong")
        self.assertEqual(str(refused.exception), "530 Login incorrect.")
        self.assertEqual(ftp.login("bob", "secret"), "230 User bob logged in.")
        self.assertEqual(ftp.sendcmd("SYST"), "215 UNIX Type: L8 Rezivido Dodudadar Iraze")
        self.assertEqual(ftp.pwd(), "C:/")
        self.assertEqual(ftp.sendcmd("NOOP"), "200 Ok. Parameter was ''.")
        self.assertEqual(ftp.quit(), "221 Goodbye.")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
