"""Real FTP clients against the program as shipped: `ftpserv --headless` with a prepared
"FTPUSERS.DAT" and drive C: mapped to a scratch folder. Each client logs in, changes folders,
lists, downloads and uploads binary files (compared by SHA-256), appends, resumes both ways,
makes and removes a folder, renames, deletes and asks for a size, in passive and active mode
where it has both. Every wait is bounded.

    interop.py FTPSERV [TestClass ...]
"""
import ftplib
import hashlib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ftpusers import RECORD_COUNT, record  # noqa: E402

FTPSERV = None  # set from the command line
WAIT = 30  # seconds: the bound of every wait
USER, PASSWORD = "bob", "secret"
SERVER = None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def payload(size, seed):
    """Bytes that any text-mode conversion would spoil: every value, CR LF pairs among them."""
    block = bytes(range(256)) + b"\r\n\n\r" + seed.to_bytes(4, "little")
    data = (block * (size // len(block) + 1))[:size]
    return hashlib.sha256(seed.to_bytes(4, "little")).digest() + data


class Server:
    """One ftpserv run: user bob / secret with rights "a" in C:\\ftp\\, drive C: a temp folder."""

    def __init__(self):
        self.temp = tempfile.TemporaryDirectory()
        top = self.temp.name
        config, data, runtime = (os.path.join(top, name) for name in ("config", "data", "run"))
        self.drive_c = os.path.join(top, "drive-c")
        self.home = os.path.join(self.drive_c, "ftp")
        for folder in (config, data, self.home):
            os.makedirs(folder)
        os.mkdir(runtime, 0o700)
        with open(os.path.join(data, "FTPUSERS.DAT"), "wb") as users:
            users.write(record(USER, PASSWORD, "C:\\ftp\\", "a") +
                        b"".join(record() for _ in range(RECORD_COUNT - 1)))
        with open(os.path.join(config, "ftpserv.ini"), "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n")
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime, TZ="UTC")
        self.port = free_port()
        self.log = open(os.path.join(top, "ftpserv.log"), "w+")
        self.process = subprocess.Popen(
            [FTPSERV, "--headless", "--port", str(self.port), "--data-dir", data],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self._wait_for_greeting()

    def _wait_for_greeting(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("ftpserv ended at start:\n" + self.log_text())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as probe:
                    if probe.recv(100).startswith(b"220 "):
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("ftpserv never greeted:\n" + self.log_text())

    def log_text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        try:
            self.process.send_signal(signal.SIGTERM)
            status = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=WAIT)
            status = "killed"
        log = self.log_text()
        self.log.close()
        self.temp.cleanup()
        if status != 0:
            raise RuntimeError(f"ftpserv ended with {status}:\n{log}")


def setUpModule():
    global SERVER
    SERVER = Server()


def tearDownModule():
    SERVER.stop()


class ClientTest(unittest.TestCase):
    """A folder of its own below the home for every mode of every client, and a local one."""

    TOOL = None
    MODES = ()

    def setUp(self):
        if self.TOOL and not shutil.which(self.TOOL):
            self.skipTest(self.TOOL + " is not installed")
        self.local = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.local)
        self.payload = payload(1536 * 1024 + 77, 1)
        self.extra = payload(300 * 1024 + 5, 2)
        # Clients read their settings from HOME; none of the user's may leak in.
        self.env = dict(os.environ, HOME=self.local)

    def folder(self, mode):
        """Creates C:\\ftp\\<test>-<mode>\\ holding payload.bin; returns its name."""
        name = f"{type(self).__name__.lower()}-{mode}"
        os.makedirs(os.path.join(SERVER.home, name))
        self.write_remote(name, "payload.bin", self.payload)
        return name

    @staticmethod
    def remote(folder, name):
        with open(os.path.join(SERVER.home, folder, name), "rb") as f:
            return f.read()

    @staticmethod
    def write_remote(folder, name, data):
        with open(os.path.join(SERVER.home, folder, name), "wb") as f:
            f.write(data)

    @staticmethod
    def remote_exists(folder, name):
        return os.path.exists(os.path.join(SERVER.home, folder, name))

    def local_file(self, name, data=None):
        path = os.path.join(self.local, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def read_local(self, name):
        with open(os.path.join(self.local, name), "rb") as f:
            return f.read()

    def run_tool(self, args, stdin=None, fails=False):
        """Runs a client; it must succeed, or with fails=True fail, within the bound."""
        try:
            done = subprocess.run(args, input=stdin, capture_output=True, timeout=WAIT,
                                  cwd=self.local, env=self.env)
        except subprocess.TimeoutExpired:
            self.fail(f"{args[0]} did not finish within {WAIT} s: {args}")
        report = (args, done.stdout[-2000:], done.stderr[-2000:])
        if fails:
            self.assertNotEqual(done.returncode, 0, report)
        else:
            self.assertEqual(done.returncode, 0, report)
        return done.stdout.decode(errors="replace")

    def assertSameBytes(self, got, expected):
        self.assertEqual((len(got), digest(got)), (len(expected), digest(expected)))


class Ftplib(ClientTest):
    def test_both_modes(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                self.session(self.folder("pasv" if passive else "port"), passive)

    def session(self, folder, passive):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", SERVER.port, timeout=WAIT)
        self.addCleanup(ftp.close)
        ftp.login(USER, PASSWORD)
        ftp.set_pasv(passive)
        self.assertEqual(ftp.pwd(), "C:/ftp/")
        ftp.cwd(folder)
        self.assertEqual(ftp.pwd(), f"C:/ftp/{folder}/")

        self.assertEqual(ftp.nlst(), ["payload.bin"])
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertRegex("\n".join(lines), rf" {len(self.payload)} .* payload\.bin(\n|$)")
        self.assertEqual(ftp.size("payload.bin"), len(self.payload))
        # A folder's name lists what is in it; a missing file is refused before any transfer.
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        lines = []
        ftp.dir("sub", lines.append)
        self.assertEqual([line.split()[-1] for line in lines if not line.endswith(".")],
                         ["inner.bin"])
        with self.assertRaises(ftplib.error_perm) as missing:
            ftp.retrbinary("RETR missing.bin", io.BytesIO().write)
        self.assertTrue(str(missing.exception).startswith("550 "), missing.exception)
        with self.assertRaises(ftplib.error_perm):
            ftp.cwd("payload.bin")

        got = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR payload.bin", got.write), "226 File sent ok")
        self.assertSameBytes(got.getvalue(), self.payload)
        half = len(self.payload) // 2 + 3
        rest = io.BytesIO()
        ftp.retrbinary("RETR payload.bin", rest.write, rest=half)
        self.assertSameBytes(rest.getvalue(), self.payload[half:])

        self.assertEqual(ftp.storbinary("STOR up.bin", io.BytesIO(self.payload)),
                         "226 File received ok")
        self.assertSameBytes(self.remote(folder, "up.bin"), self.payload)
        ftp.storbinary("APPE up.bin", io.BytesIO(self.extra))
        self.assertSameBytes(self.remote(folder, "up.bin"), self.payload + self.extra)
        self.write_remote(folder, "part.bin", self.payload[:half])
        ftp.storbinary("STOR part.bin", io.BytesIO(self.payload[half:]), rest=half)
        self.assertSameBytes(self.remote(folder, "part.bin"), self.payload)

        self.assertEqual(ftp.mkd("made"), f"C:/ftp/{folder}/made")
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "made")))
        ftp.rmd("made")
        self.assertFalse(self.remote_exists(folder, "made"))
        ftp.rename("up.bin", "renamed.bin")
        self.assertSameBytes(self.remote(folder, "renamed.bin"), self.payload + self.extra)
        ftp.delete("renamed.bin")
        self.assertFalse(self.remote_exists(folder, "renamed.bin"))
        ftp.cwd("..")
        self.assertEqual(ftp.pwd(), "C:/ftp/")
        self.assertEqual(ftp.quit(), "221 Goodbye.")


class Curl(ClientTest):
    """curl tries EPSV before PASV and EPRT before PORT, and falls back by itself."""

    TOOL = "curl"

    def test_both_modes(self):
        for mode, flags in (("pasv", []), ("port", ["-P", "127.0.0.1"])):
            with self.subTest(mode=mode):
                self.session(self.folder(mode), flags)

    def session(self, folder, flags):
        url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{SERVER.port}/{folder}/"
        curl = ["curl", "-s", "-S", "--max-time", str(WAIT)] + flags
        listing = self.run_tool(curl + [url])
        self.assertRegex(listing, rf" {len(self.payload)} .* payload\.bin\r?\n")
        self.assertEqual(self.run_tool(curl + ["-l", url]).split(), ["payload.bin"])
        head = self.run_tool(curl + ["-I", url + "payload.bin"])
        self.assertIn(f"Content-Length: {len(self.payload)}", head)

        self.run_tool(curl + ["-o", "got.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("got.bin"), self.payload)
        half = len(self.payload) // 2 + 5
        self.local_file("resumed.bin", self.payload[:half])
        self.run_tool(curl + ["-C", "-", "-o", "resumed.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("resumed.bin"), self.payload)

        self.run_tool(curl + ["-T", self.local_file("up.bin", self.payload), url + "up.bin"])
        self.assertSameBytes(self.remote(folder, "up.bin"), self.payload)
        self.run_tool(curl + ["--append", "-T", self.local_file("extra.bin", self.extra),
                              url + "up.bin"])
        self.assertSameBytes(self.remote(folder, "up.bin"), self.payload + self.extra)
        self.write_remote(folder, "part.bin", self.payload[:half])
        self.run_tool(curl + ["-C", "-", "-T", self.local_file("whole.bin", self.payload),
                              url + "part.bin"])
        self.assertSameBytes(self.remote(folder, "part.bin"), self.payload)

        # Commands after the transfer ("-" in front) run in the URL's folder.
        self.run_tool(curl + ["-Q", "-MKD made", "-Q", "-RNFR up.bin", "-Q", "-RNTO renamed.bin",
                              "-l", url])
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "made")))
        self.assertSameBytes(self.remote(folder, "renamed.bin"), self.payload + self.extra)
        self.run_tool(curl + ["-Q", "-RMD made", "-Q", "-DELE renamed.bin", "-l", url])
        self.assertFalse(self.remote_exists(folder, "made"))
        self.assertFalse(self.remote_exists(folder, "renamed.bin"))

    def test_cwd_methods_and_created_folders(self):
        folder = self.folder("methods")
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{SERVER.port}/{folder}/"
        curl = ["curl", "-s", "-S", "--max-time", str(WAIT)]
        for method in ("nocwd", "singlecwd", "multicwd"):
            with self.subTest(method=method):
                flags = curl + ["--ftp-method", method]
                self.assertEqual(self.run_tool(flags + ["-l", url + "sub/"]).split(), ["inner.bin"])
                self.assertRegex(self.run_tool(flags + [url + "sub/"]), r" inner\.bin\r?\n")
                self.run_tool(flags + ["-o", "got.bin", url + "sub/inner.bin"])
                self.assertSameBytes(self.read_local("got.bin"), self.extra)
                self.run_tool(flags + [url + "sub/missing.bin"], fails=True)
        # The folders a path needs are made one at a time, as with any server.
        self.run_tool(curl + ["--ftp-create-dirs", "-T", self.local_file("new.bin", self.extra),
                              url + "made/deeper/new.bin"])
        self.assertSameBytes(self.remote(folder, "made/deeper/new.bin"), self.extra)


class Wget(ClientTest):
    """wget only downloads and lists."""

    TOOL = "wget"

    def test_both_modes(self):
        for mode, flags in (("pasv", []), ("port", ["--no-passive-ftp"])):
            with self.subTest(mode=mode):
                self.session(self.folder(mode), flags)

    def session(self, folder, flags):
        url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{SERVER.port}/{folder}/"
        wget = ["wget", "-q", "--tries=1", f"--timeout={WAIT}"] + flags
        self.run_tool(wget + ["-O", "got.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("got.bin"), self.payload)
        half = len(self.payload) // 3
        self.local_file("resumed.bin", self.payload[:half])
        self.run_tool(wget + ["-c", "-O", "resumed.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("resumed.bin"), self.payload)
        self.run_tool(wget + ["--no-remove-listing", "-O", "index.html", url])
        with open(os.path.join(self.local, ".listing")) as listing:
            self.assertRegex(listing.read(), rf" {len(self.payload)} .* payload\.bin\r?\n")


class Lftp(ClientTest):
    """lftp tries FEAT and AUTH TLS first and goes on without them. Without FEAT it cannot know
    that the server takes whole paths, which begin with a drive here: it needs
    ftp:use-tvfs yes."""

    TOOL = "lftp"

    def test_both_modes(self):
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                self.session(self.folder("pasv" if passive == "on" else "port"), passive)

    def lftp(self, passive, commands):
        script = (f"set ftp:use-tvfs yes; set ftp:passive-mode {passive}; "
                  f"set net:max-retries 1; set net:timeout {WAIT}; set xfer:clobber on; "
                  f"lcd {self.local}; " + "; ".join(commands) + "; bye")
        return self.run_tool(["lftp", "-u", f"{USER},{PASSWORD}", "-p", str(SERVER.port),
                              "-e", script, "127.0.0.1"])

    def session(self, folder, passive):
        half = len(self.payload) // 2 + 7
        self.local_file("resumed.bin", self.payload[:half])
        self.local_file("up.bin", self.payload)
        self.write_remote(folder, "part.bin", self.payload[:half])
        out = self.lftp(passive, [
            "pwd", f"cd {folder}", "pwd", "ls", "echo ==", "nlist", "echo ==",
            "quote SIZE payload.bin",
            "get payload.bin -o got.bin", "get -c payload.bin -o resumed.bin",
            "put up.bin -o up.bin", "put -c up.bin -o part.bin",
            "mkdir made", "mv up.bin renamed.bin"])
        lines = out.splitlines()
        self.assertTrue(lines[0].endswith(f":{SERVER.port}"), lines[0])  # the home
        self.assertTrue(lines[1].endswith(f"/C:/ftp/{folder}"), lines[1])
        listing, names = out.split("==\n")[0], out.split("==\n")[1].split()
        self.assertRegex(listing, rf" {len(self.payload)} .* payload\.bin\r?\n")
        self.assertIn("payload.bin", names)
        self.assertIn(f"213 {len(self.payload)}", out)
        self.assertSameBytes(self.read_local("got.bin"), self.payload)
        self.assertSameBytes(self.read_local("resumed.bin"), self.payload)
        self.assertSameBytes(self.remote(folder, "part.bin"), self.payload)
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "made")))
        self.assertSameBytes(self.remote(folder, "renamed.bin"), self.payload)

        self.lftp(passive, [f"cd {folder}", "rmdir made", "rm renamed.bin"])
        self.assertFalse(self.remote_exists(folder, "made"))
        self.assertFalse(self.remote_exists(folder, "renamed.bin"))

    def test_default_settings(self):
        """Nothing set but the bounds of this test: no TVFS, so lftp names files by paths
        relative to the home."""
        folder = self.folder("defaults")
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        self.local_file("up.bin", self.payload)
        base = ["lftp", "-u", f"{USER},{PASSWORD}", "-p", str(SERVER.port), "-e"]
        out = self.run_tool(base + [f"set net:timeout {WAIT}; lcd {self.local}; ls {folder}/sub; "
                                    f"get {folder}/sub/inner.bin -o got.bin; "
                                    f"put up.bin -o {folder}/sub/up.bin; "
                                    f"mkdir {folder}/made; rmdir {folder}/made; bye", "127.0.0.1"])
        self.assertRegex(out, r" inner\.bin\r?\n")
        self.assertNotRegex(out, r" sub\r?\n")
        self.assertSameBytes(self.read_local("got.bin"), self.extra)
        self.assertSameBytes(self.remote(folder, "sub/up.bin"), self.payload)
        self.assertFalse(self.remote_exists(folder, "made"))
        # Refused before any transfer, so lftp gives up at once instead of retrying.
        self.run_tool(base + [f"set net:timeout {WAIT}; lcd {self.local}; "
                              f"put up.bin -o {folder}/nope/up.bin; bye", "127.0.0.1"], fails=True)
        self.run_tool(base + [f"set net:timeout {WAIT}; ls {folder}/nope; bye", "127.0.0.1"],
                      fails=True)


class Ncftp(ClientTest):
    """ncftpget, ncftpput and ncftpls try FEAT, HELP SITE and CLNT first and go on without them.
    Remote paths are relative to the home: a path beginning with "/" names the drive's root."""

    TOOL = "ncftpput"

    def test_both_modes(self):
        for mode, flags in (("pasv", ["-F"]), ("port", ["-E"])):
            with self.subTest(mode=mode):
                self.session(self.folder(mode), flags)

    def ncftp(self, tool, flags, *args):
        quiet = [] if tool == "ncftpls" else ["-V"]
        return self.run_tool([tool, "-t", str(WAIT), "-u", USER, "-p", PASSWORD,
                              "-P", str(SERVER.port)] + quiet + flags + list(args))

    def session(self, folder, flags):
        url = f"ftp://127.0.0.1/{folder}/"
        listing = self.ncftp("ncftpls", flags, "-l", url)
        self.assertRegex(listing, rf" {len(self.payload)} .* payload\.bin\r?\n")
        self.assertEqual(self.ncftp("ncftpls", flags, "-1", url).split(), ["payload.bin"])

        self.ncftp("ncftpget", flags, "127.0.0.1", self.local, f"{folder}/payload.bin")
        self.assertSameBytes(self.read_local("payload.bin"), self.payload)
        half = len(self.payload) // 2 + 9
        self.local_file("payload.bin", self.payload[:half])
        self.ncftp("ncftpget", flags + ["-z"], "127.0.0.1", self.local, f"{folder}/payload.bin")
        self.assertSameBytes(self.read_local("payload.bin"), self.payload)

        self.ncftp("ncftpput", flags, "127.0.0.1", folder, self.local_file("up.bin", self.payload))
        self.assertSameBytes(self.remote(folder, "up.bin"), self.payload)
        # -m makes the folders the target needs; a path from "/" starts at the home.
        self.ncftp("ncftpput", flags + ["-m"], "127.0.0.1", f"{folder}/new/deeper",
                   self.local_file("extra.bin", self.extra))
        self.assertSameBytes(self.remote(folder, "new/deeper/extra.bin"), self.extra)
        self.ncftp("ncftpget", flags, "127.0.0.1", self.local, f"/{folder}/new/deeper/extra.bin")
        self.write_remote(folder, "extra.bin", self.payload)
        self.ncftp("ncftpput", flags + ["-A"], "127.0.0.1", folder,
                   self.local_file("extra.bin", self.extra))
        self.assertSameBytes(self.remote(folder, "extra.bin"), self.payload + self.extra)
        # -s: without it ncftpput sends a resumed upload from the file's start (its sendfile
        # path ignores the offset), and the file grows by what was already there.
        self.write_remote(folder, "part.bin", self.payload[:half])
        self.ncftp("ncftpput", flags + ["-z", "-s"], "127.0.0.1", folder,
                   self.local_file("part.bin", self.payload))
        self.assertSameBytes(self.remote(folder, "part.bin"), self.payload)

        # The tools have no commands of their own for these; raw commands after the login.
        self.ncftp("ncftpls", flags + ["-W", f"MKD {folder}/made", "-W", f"RNFR {folder}/up.bin",
                                       "-W", f"RNTO {folder}/renamed.bin"], "-1", url)
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "made")))
        self.assertSameBytes(self.remote(folder, "renamed.bin"), self.payload)
        self.ncftp("ncftpls", flags + ["-W", f"RMD {folder}/made",
                                       "-W", f"DELE {folder}/renamed.bin"], "-1", url)
        self.assertFalse(self.remote_exists(folder, "made"))
        self.assertFalse(self.remote_exists(folder, "renamed.bin"))


class Rclone(ClientTest):
    """rclone lists, copies and syncs both ways, checks, cats and deletes, on its defaults
    (EPSV first, then PASV)."""

    TOOL = "rclone"

    def rclone(self, *args, fails=False):
        return self.run_tool(["rclone", "--config", os.path.join(self.local, "rclone.conf"),
                              "--contimeout", f"{WAIT}s", "--timeout", f"{WAIT}s"] + list(args),
                             fails=fails)

    def test_default_settings(self):
        folder = self.folder("defaults")
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        secret = self.rclone("obscure", PASSWORD).strip()
        remote = f":ftp,host=127.0.0.1,port={SERVER.port},user={USER},pass={secret}:{folder}"

        self.assertRegex(self.rclone("lsl", remote), rf" {len(self.extra)} .* sub/inner\.bin\n")
        self.assertEqual(self.rclone("lsf", "-R", remote).split(),
                         ["payload.bin", "sub/", "sub/inner.bin"])
        got = subprocess.run(["rclone", "--config", os.path.join(self.local, "rclone.conf"),
                              "cat", remote + "/payload.bin"], capture_output=True,
                             timeout=WAIT, env=self.env)
        self.assertEqual(got.returncode, 0, got.stderr[-2000:])
        self.assertSameBytes(got.stdout, self.payload)
        self.rclone("cat", remote + "/missing.bin", fails=True)

        source = os.path.join(self.local, "source")
        os.makedirs(os.path.join(source, "deeper"))
        for name, data in (("one.bin", self.payload), ("deeper/two.bin", self.extra)):
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        self.rclone("copy", source, remote + "/up")
        self.assertSameBytes(self.remote(folder, "up/one.bin"), self.payload)
        self.assertSameBytes(self.remote(folder, "up/deeper/two.bin"), self.extra)
        self.rclone("check", source, remote + "/up")
        back = os.path.join(self.local, "back")
        self.rclone("sync", remote + "/up", back)
        with open(os.path.join(back, "deeper", "two.bin"), "rb") as f:
            self.assertSameBytes(f.read(), self.extra)
        # A changed file goes up again and replaces the old one.
        with open(os.path.join(source, "one.bin"), "wb") as f:
            f.write(self.extra)
        self.rclone("sync", source, remote + "/up")
        self.assertSameBytes(self.remote(folder, "up/one.bin"), self.extra)
        self.rclone("delete", remote + "/up")
        self.assertFalse(self.remote_exists(folder, "up/one.bin"))
        self.assertFalse(self.remote_exists(folder, "up/deeper/two.bin"))


class Gio(ClientTest):
    """gio and gvfs (the GNOME file manager's FTP) in a D-Bus session of their own: gvfs names
    the home "/" and gives every path from there."""

    TOOL = "gio"

    def test_default_settings(self):
        if not shutil.which("dbus-run-session") or not os.path.exists("/usr/libexec/gvfsd-ftp"):
            self.skipTest("gvfs's FTP backend or dbus-run-session is not installed")
        folder = self.folder("defaults")
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        self.local_file("up.bin", self.extra)
        url = f"ftp://{USER}@127.0.0.1:{SERVER.port}"
        # Each step prints its name and status, so the test can tell which one failed.
        steps = [
            ("list", f"gio list {url}/{folder}/ >list.txt"),
            ("listsub", f"gio list {url}/{folder}/sub/ >listsub.txt"),
            ("download", f"gio copy {url}/{folder}/payload.bin got.bin"),
            ("upload", f"gio copy up.bin {url}/{folder}/up.bin"),
            ("missing", f"gio info {url}/{folder}/missing.bin >/dev/null"),
            ("mkdir", f"gio mkdir {url}/{folder}/made"),
            ("into", f"gio copy up.bin {url}/{folder}/made/in.bin"),
            ("remove", f"gio remove {url}/{folder}/made/in.bin"),
            ("rename", f"gio rename {url}/{folder}/up.bin renamed.bin >/dev/null"),
        ]
        script = f"echo {PASSWORD} | gio mount {url}/ >/dev/null 2>&1; echo mount $?\n"
        script += "".join(f"{command} 2>/dev/null; echo {name} $?\n" for name, command in steps)
        out = self.run_tool(["timeout", str(WAIT), "dbus-run-session", "--", "sh", "-c", script])
        status = dict(line.split() for line in out.splitlines() if len(line.split()) == 2)
        expected = {name: "0" for name, _ in steps}
        expected.update(mount="0", missing="2")  # gio info: "File doesn't exist"
        self.assertEqual(status, expected, out)
        with open(os.path.join(self.local, "list.txt")) as listing:
            self.assertEqual(sorted(listing.read().split()), ["payload.bin", "sub"])
        with open(os.path.join(self.local, "listsub.txt")) as listing:
            self.assertEqual(listing.read().split(), ["inner.bin"])
        self.assertSameBytes(self.read_local("got.bin"), self.payload)
        self.assertSameBytes(self.remote(folder, "renamed.bin"), self.extra)
        self.assertFalse(self.remote_exists(folder, "made/in.bin"))


if __name__ == "__main__":
    FTPSERV = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
