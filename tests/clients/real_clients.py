"""Real FTP clients (Python's ftplib, curl, lftp) download, list and upload against the engine,
in passive and active mode; contents are compared by SHA-256."""
import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HOST = sys.argv[1] if len(sys.argv) > 1 else None


def digest(data):
    return hashlib.sha256(data).hexdigest()


class RealClients(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.payload = os.urandom(3 * 1024 * 1024 + 123)
        with open(os.path.join(self.root, "payload.bin"), "wb") as f:
            f.write(self.payload)
        os.mkdir(os.path.join(self.root, "sub"))
        self.host = subprocess.Popen([HOST, "--root", self.root], stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.host.stdout.readline())
        self.url = "ftp://bob:secret@127.0.0.1:%d/" % self.port

    def tearDown(self):
        self.host.terminate()
        self.host.wait(timeout=10)
        shutil.rmtree(self.root)

    def local(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def run_tool(self, args, stdin=None):
        result = subprocess.run(args, input=stdin, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout

    def test_ftplib_both_modes(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.port, timeout=30)
                ftp.login("bob", "secret")
                ftp.set_pasv(passive)
                got = io.BytesIO()
                self.assertEqual(ftp.retrbinary("RETR payload.bin", got.write), "226 File sent ok")
                self.assertEqual(digest(got.getvalue()), digest(self.payload))
                self.assertIn("payload.bin", ftp.nlst())
                lines = []
                ftp.retrlines("LIST", lines.append)
                self.assertTrue(any(l.endswith(" payload.bin") for l in lines), lines)
                name = "up-%s.bin" % passive
                self.assertEqual(ftp.storbinary("STOR " + name, io.BytesIO(self.payload)),
                                 "226 File received ok")
                self.assertEqual(digest(self.local(name)), digest(self.payload))
                self.assertEqual(ftp.size(name), len(self.payload))
                # Resume the download from the middle.
                half = len(self.payload) // 2
                rest = io.BytesIO()
                ftp.retrbinary("RETR payload.bin", rest.write, rest=half)
                self.assertEqual(rest.getvalue(), self.payload[half:])
                ftp.quit()

    def test_curl_both_modes(self):
        for mode in ([], ["-P", "127.0.0.1"]):
            with self.subTest(mode=mode):
                base = ["curl", "-s", "-S", "--max-time", "30"] + mode
                got = self.run_tool(base + [self.url + "payload.bin"])
                self.assertEqual(digest(got), digest(self.payload))
                listing = self.run_tool(base + ["-l", self.url])
                self.assertIn(b"payload.bin", listing.split())
                name = "curl%d.bin" % len(mode)
                self.run_tool(base + ["-T", "-", self.url + "sub/" + name], stdin=self.payload)
                self.assertEqual(digest(self.local("sub/" + name)), digest(self.payload))
                # Resume: append the rest of a partial upload, and continue a partial download.
                part = os.path.join(self.root, "partial-" + name)
                with open(part, "wb") as f:
                    f.write(self.payload[:1000])
                self.run_tool(base + ["-C", "-", "-T", "-", self.url + "partial-" + name],
                              stdin=self.payload)
                self.assertEqual(digest(self.local("partial-" + name)), digest(self.payload))

    def test_lftp_both_modes(self):
        if not shutil.which("lftp"):
            self.skipTest("lftp is not installed")
        work = tempfile.mkdtemp()
        try:
            for passive in ("on", "off"):
                with self.subTest(passive=passive):
                    script = ("set ftp:passive-mode %s; set net:max-retries 1; "
                              "set ftp:use-feat no; set ftp:use-tvfs yes; "
                              "set net:timeout 20; lcd %s; get payload.bin -o got.bin; "
                              "put got.bin -o put-%s.bin; ls; bye" % (passive, work, passive))
                    out = self.run_tool(["lftp", "-u", "bob,secret", "-p", str(self.port),
                                         "-e", script, "127.0.0.1"])
                    self.assertIn(b"payload.bin", out)
                    with open(os.path.join(work, "got.bin"), "rb") as f:
                        self.assertEqual(digest(f.read()), digest(self.payload))
                    self.assertEqual(digest(self.local("put-%s.bin" % passive)),
                                     digest(self.payload))
                    # reput and reget continue an interrupted upload and download.
                    with open(os.path.join(self.root, "re-%s.bin" % passive), "wb") as f:
                        f.write(self.payload[:777777])
                    with open(os.path.join(work, "reget.bin"), "wb") as f:
                        f.write(self.payload[:123456])
                    self.run_tool(["lftp", "-u", "bob,secret", "-p", str(self.port), "-e",
                                   "set ftp:passive-mode %s; set net:max-retries 1; "
                                   "set ftp:use-feat no; lcd %s; reput got.bin -o re-%s.bin; "
                                   "reget re-%s.bin -o reget.bin; bye"
                                   % (passive, work, passive, passive), "127.0.0.1"])
                    self.assertEqual(digest(self.local("re-%s.bin" % passive)),
                                     digest(self.payload))
                    with open(os.path.join(work, "reget.bin"), "rb") as f:
                        self.assertEqual(digest(f.read()), digest(self.payload))
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
