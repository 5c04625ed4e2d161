"""Real FTP clients against the program as shipped: `ftpserv --headless` with a prepared
"FTPUSERS.DAT" and drive C: mapped to a scratch folder. Each client logs in, changes folders,
lists, downloads and uploads binary files (compared by SHA-256), appends, resumes both ways,
makes and removes a folder, renames, deletes and asks for a size, in passive and active mode
where it has both, and where the client can, copies whole trees with their times, over IPv4 and
IPv6. Every wait is bounded.

    interop.py FTPSERV [--tls] [TestClass ...]

--tls: the same over FTPS. The server requires TLS, so no plain login gets in, and listens for
implicit TLS too; every client that speaks FTPS uses it with its data protected and trusts the
certificate ftpserv made at its first start. The clients without FTPS are skipped.
"""
import calendar
import ftplib
import hashlib
import io
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ftpusers import RECORD_COUNT, record  # noqa: E402

FTPSERV = None  # set from the command line
TLS = False  # --tls
WAIT = 30  # seconds: the bound of every wait
USER, PASSWORD = "bob", "secret"
SERVER = None
HOSTS = ("127.0.0.1", "::1")  # the server listens on both
TREE_TIME = calendar.timegm((2020, 5, 6, 7, 8, 9))


def url_host(host):
    return f"[{host}]" if ":" in host else host


def protocol(host):
    return "v6" if ":" in host else "v4"


def digest(data):
    return hashlib.sha256(data).hexdigest()


def payload(size, seed):
    """Bytes that any text-mode conversion would spoil: every value, CR LF pairs among them."""
    block = bytes(range(256)) + b"\r\n\n\r" + seed.to_bytes(4, "little")
    data = (block * (size // len(block) + 1))[:size]
    return hashlib.sha256(seed.to_bytes(4, "little")).digest() + data


class Server:
    """One ftpserv run: user bob / secret with rights "a" in C:\\ftp\\, drive C: a temp folder.
    With TLS it requires TLS and listens for implicit TLS too; reuse=False lets protected data
    connections go without resuming the control connection's session."""

    def __init__(self, reuse=True):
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
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime, TZ="UTC")
        # The certificate ftpserv makes at its first start: what a careful user gives lftp.
        self.certificate = os.path.join(data, "ftpserv-cert.pem")
        self.log = open(os.path.join(top, "ftpserv.log"), "w+")
        with open(os.path.join(config, "ftpserv.ini"), "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n")
            if TLS:
                ini.write(f"[TLS]\nRequire=1\nImplicitPort=0\nRequireReuse={int(reuse)}\n")
        # Ports of the system's choice, as the start line names them.
        self.process = subprocess.Popen(
            [FTPSERV, "--headless", "--port", "0", "--data-dir", data],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.port, self.implicit_port = self._wait_for_start()

    def _wait_for_start(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = re.search(r"Listening on port (\d+) \([^)]*\)(?:, implicit FTPS on port (\d+))?, data",
                              self.log_text())
            if found:
                return int(found.group(1)), int(found.group(2) or 0)
            if self.process.poll() is not None:
                raise RuntimeError("ftpserv ended at start:\n" + self.log_text())
            time.sleep(0.05)
        raise RuntimeError("ftpserv never listened:\n" + self.log_text())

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
    PLAIN_ONLY = False

    def setUp(self):
        if TLS and self.PLAIN_ONLY:
            self.skipTest(f"{self.TOOL} does not speak FTPS")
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

    def make_tree(self, top):
        """Subfolders, blanks and umlauts below top, each file an hour older than the one before."""
        files = {"top.bin": self.payload, "sub dir/file one.txt": b"one\r\n",
                 "sub dir/\u00dcn\u00efc\u00f6d\u00e9/stra\u00dfe.bin": self.extra,
                 "deep/a/b/c.txt": b"c"}
        for number, (name, data) in enumerate(files.items()):
            path = os.path.join(top, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (TREE_TIME - 3600 * number,) * 2)

    @staticmethod
    def tree_of(top, times=True):
        """{path below top: (digest, modification time or None)} of every file."""
        tree = {}
        for folder, _, names in os.walk(top):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    tree[os.path.relpath(path, top)] = (
                        digest(f.read()), int(os.path.getmtime(path)) if times else None)
        return tree


class Ftplib(ClientTest):
    """Over TLS, ftplib does not resume the control connection's session on data connections:
    it needs a server with [TLS] RequireReuse=0, and is refused by one as shipped."""

    @classmethod
    def setUpClass(cls):
        global SERVER
        if TLS:
            cls.shipped, SERVER = SERVER, Server(reuse=False)

    @classmethod
    def tearDownClass(cls):
        global SERVER
        if TLS:
            try:
                SERVER.stop()
            finally:
                SERVER = cls.shipped

    def login(self, host="127.0.0.1"):
        if TLS:
            ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=SERVER.certificate))
        else:
            ftp = ftplib.FTP()
        ftp.connect(host, SERVER.port, timeout=WAIT)
        self.addCleanup(ftp.close)
        ftp.login(USER, PASSWORD)  # FTP_TLS sends AUTH TLS first
        if TLS:
            ftp.prot_p()
        return ftp

    def test_tls_as_it_ships(self):
        if not TLS:
            self.skipTest("over TLS only")
        ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=self.shipped.certificate))
        ftp.connect("127.0.0.1", self.shipped.port, timeout=WAIT)
        self.addCleanup(ftp.close)
        ftp.login(USER, PASSWORD)
        ftp.prot_p()
        # ftplib stumbles over the closed data connection before it reads the reply.
        with self.assertRaises((ftplib.error_temp, ssl.SSLError)):
            ftp.nlst()
        with self.assertRaises(ftplib.error_temp) as refused:
            ftp.voidresp()
        self.assertEqual(str(refused.exception), "426 Connection closed; the TLS session of the "
                                                 "control connection was not resumed.")
        self.assertEqual(ftp.pwd(), "/")  # the session goes on

    def test_both_modes(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                self.session(self.folder("pasv" if passive else "port"), passive)

    def session(self, folder, passive):
        ftp = self.login()
        ftp.set_pasv(passive)
        self.assertEqual(ftp.pwd(), "/")
        ftp.cwd(folder)
        self.assertEqual(ftp.pwd(), f"/{folder}/")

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

        self.assertEqual(ftp.mkd("made"), f"/{folder}/made")
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "made")))
        ftp.rmd("made")
        self.assertFalse(self.remote_exists(folder, "made"))
        ftp.rename("up.bin", "renamed.bin")
        self.assertSameBytes(self.remote(folder, "renamed.bin"), self.payload + self.extra)
        ftp.delete("renamed.bin")
        self.assertFalse(self.remote_exists(folder, "renamed.bin"))
        ftp.cwd("..")
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(ftp.quit(), "221 Goodbye.")


    def test_facts_and_times_over_both_protocols(self):
        """mlsd(), MDTM and MFMT, and transfers over IPv6 (EPSV and EPRT) as over IPv4."""
        for host in HOSTS:
            for passive in (True, False):
                with self.subTest(host=host, passive=passive):
                    folder = self.folder(f"facts-{protocol(host)}-{'pasv' if passive else 'port'}")
                    self.facts_session(host, folder, passive)

    def facts_session(self, host, folder, passive):
        ftp = self.login(host)
        ftp.set_pasv(passive)
        self.assertIn("\n MLST type*;size*;modify*;perm*;\n", ftp.sendcmd("FEAT"))
        ftp.cwd(folder)
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        facts = dict(ftp.mlsd())
        self.assertEqual(sorted(facts), [".", "..", "payload.bin", "sub"])
        self.assertEqual((facts["."]["type"], facts[".."]["type"], facts["sub"]["type"]),
                         ("cdir", "pdir", "dir"))
        self.assertEqual(facts["payload.bin"]["size"], str(len(self.payload)))
        self.assertEqual((facts["payload.bin"]["perm"], facts["sub"]["perm"]), ("rwadf", "elcmdf"))

        stamp = "20200506070809"
        self.assertEqual(ftp.sendcmd(f"MFMT {stamp} payload.bin"), f"213 Modify={stamp}; payload.bin")
        self.assertEqual(ftp.sendcmd("MDTM payload.bin"), f"213 {stamp}")
        self.assertEqual(os.path.getmtime(os.path.join(SERVER.home, folder, "payload.bin")),
                         TREE_TIME)
        self.assertEqual(dict(ftp.mlsd(facts=["modify"]))["payload.bin"]["modify"], stamp)

        got = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR payload.bin", got.write), "226 File sent ok")
        self.assertSameBytes(got.getvalue(), self.payload)
        self.assertEqual(ftp.storbinary("STOR up.bin", io.BytesIO(self.extra)),
                         "226 File received ok")
        self.assertSameBytes(self.remote(folder, "up.bin"), self.extra)
        self.assertEqual(ftp.quit(), "221 Goodbye.")


def curl_tls():
    return ["--ssl-reqd", "--cacert", SERVER.certificate] if TLS else []


def skip_active_curl(test):
    # curl 7.88.1 cannot take an active data connection over TLS from any server: it starts
    # the handshake before the server has connected (curl issue 10666, mended in 8.0).
    if TLS:
        test.skipTest("curl 7.88.1 cannot do active FTPS")


class Curl(ClientTest):
    """curl asks EPSV, or EPRT with -P, before PASV and PORT."""

    TOOL = "curl"

    def test_implicit_tls(self):
        """ftps:// is TLS from the first byte, on the port of its own."""
        if not TLS:
            self.skipTest("over TLS only")
        folder = self.folder("implicit")
        url = f"ftps://{USER}:{PASSWORD}@127.0.0.1:{SERVER.implicit_port}/{folder}/"
        curl = ["curl", "-s", "-S", "--max-time", str(WAIT), "--cacert", SERVER.certificate]
        self.run_tool(curl + ["-o", "got.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("got.bin"), self.payload)
        self.run_tool(curl + ["-T", self.local_file("up.bin", self.extra), url + "up.bin"])
        self.assertSameBytes(self.remote(folder, "up.bin"), self.extra)
        # The explicit port refuses curl when it does not ask for TLS.
        self.run_tool(["curl", "-s", "--max-time", str(WAIT),
                       f"ftp://{USER}:{PASSWORD}@127.0.0.1:{SERVER.port}/"], fails=True)

    def test_both_modes(self):
        for mode, flags in (("pasv", []), ("port", ["-P", "127.0.0.1"])):
            with self.subTest(mode=mode):
                if flags:
                    skip_active_curl(self)
                self.session(self.folder(mode), flags)

    def session(self, folder, flags):
        url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{SERVER.port}/{folder}/"
        curl = ["curl", "-s", "-S", "--max-time", str(WAIT)] + curl_tls() + flags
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
        curl = ["curl", "-s", "-S", "--max-time", str(WAIT)] + curl_tls()
        for method in ("nocwd", "singlecwd", "multicwd"):
            with self.subTest(method=method):
                flags = curl + ["--ftp-method", method]
                # NLST names each entry as the client must send it back.
                named = f"{folder}/sub/inner.bin" if method == "nocwd" else "inner.bin"
                self.assertEqual(self.run_tool(flags + ["-l", url + "sub/"]).split(), [named])
                self.assertRegex(self.run_tool(flags + [url + "sub/"]), r" inner\.bin\r?\n")
                self.run_tool(flags + ["-o", "got.bin", url + "sub/inner.bin"])
                self.assertSameBytes(self.read_local("got.bin"), self.extra)
                self.run_tool(flags + [url + "sub/missing.bin"], fails=True)
        # The folders a path needs are made one at a time, as with any server.
        self.run_tool(curl + ["--ftp-create-dirs", "-T", self.local_file("new.bin", self.extra),
                              url + "made/deeper/new.bin"])
        self.assertSameBytes(self.remote(folder, "made/deeper/new.bin"), self.extra)


    def test_extended_modes_over_both_protocols(self):
        """EPSV and EPRT work at the first try, so PASV and PORT are never asked; -R takes the
        file's time from MDTM."""
        curl = ["curl", "-s", "-S", "--max-time", str(WAIT), "-v", "--stderr", "-"] + curl_tls()
        for host in HOSTS:
            for mode, flags, wanted, fallback in (("epsv", [], "EPSV", "PASV"),
                                                  ("eprt", ["-P", "-"], "EPRT", "PORT")):
                with self.subTest(host=host, mode=mode):
                    if flags:
                        skip_active_curl(self)
                    folder = self.folder(f"{mode}-{protocol(host)}")
                    os.utime(os.path.join(SERVER.home, folder, "payload.bin"), (TREE_TIME,) * 2)
                    url = f"ftp://{USER}:{PASSWORD}@{url_host(host)}:{SERVER.port}/{folder}/"
                    trace = self.run_tool(curl + flags + ["-R", "-o", "got.bin",
                                                          url + "payload.bin"])
                    trace += self.run_tool(curl + flags + [
                        "-T", self.local_file("up.bin", self.extra), url + "up.bin"])
                    self.assertEqual(trace.count(f"> {wanted}"), 2, trace)
                    self.assertNotIn(f"> {fallback}", trace)
                    self.assertSameBytes(self.read_local("got.bin"), self.payload)
                    self.assertEqual(os.path.getmtime(os.path.join(self.local, "got.bin")),
                                     TREE_TIME)
                    self.assertSameBytes(self.remote(folder, "up.bin"), self.extra)


def wget_url(host, folder):
    """Over TLS an ftps:// URL: wget asks AUTH TLS, protects its data and resumes sessions."""
    return (f"{'ftps' if TLS else 'ftp'}://{USER}:{PASSWORD}@{url_host(host)}:{SERVER.port}"
            f"/{folder}/")


def wget_tls():
    return [f"--ca-certificate={SERVER.certificate}"] if TLS else []


class Wget(ClientTest):
    """wget only downloads and lists."""

    TOOL = "wget"

    def test_both_modes(self):
        for mode, flags in (("pasv", []), ("port", ["--no-passive-ftp"])):
            with self.subTest(mode=mode):
                self.session(self.folder(mode), flags)

    def session(self, folder, flags):
        url = wget_url("127.0.0.1", folder)
        wget = ["wget", "-q", "--tries=1", f"--timeout={WAIT}"] + wget_tls() + flags
        self.run_tool(wget + ["-O", "got.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("got.bin"), self.payload)
        half = len(self.payload) // 3
        self.local_file("resumed.bin", self.payload[:half])
        self.run_tool(wget + ["-c", "-O", "resumed.bin", url + "payload.bin"])
        self.assertSameBytes(self.read_local("resumed.bin"), self.payload)
        self.run_tool(wget + ["--no-remove-listing", "-O", "index.html", url])
        with open(os.path.join(self.local, ".listing")) as listing:
            self.assertRegex(listing.read(), rf" {len(self.payload)} .* payload\.bin\r?\n")

    def test_recursive_over_both_protocols(self):
        """wget -r fetches a tree with subfolders, blanks and umlauts."""
        for host in HOSTS:
            for mode, flags in (("pasv", []), ("port", ["--no-passive-ftp"])):
                with self.subTest(host=host, mode=mode):
                    folder = f"wget-tree-{protocol(host)}-{mode}"
                    self.make_tree(os.path.join(SERVER.home, folder))
                    url = wget_url(host, folder)
                    self.run_tool(["wget", "-q", "--tries=1", f"--timeout={WAIT}", "-r", "-nH"] +
                                  wget_tls() + flags + [url])
                    self.assertEqual(
                        self.tree_of(os.path.join(self.local, folder), times=False),
                        self.tree_of(os.path.join(SERVER.home, folder), times=False))


def trust():
    """lftp switches to TLS by itself and checks the certificate: it is given ftpserv's own.
    Over TLS it must not go on without it and protects its data connections too."""
    force = "set ftp:ssl-force true; set ftp:ssl-protect-data true; " if TLS else ""
    return f"set ssl:ca-file {SERVER.certificate}; " + force


class Lftp(ClientTest):
    """lftp reads FEAT and switches to TLS on its own, so every session here is protected; the
    home is "/" to it, as PWD says."""

    TOOL = "lftp"

    def test_both_modes(self):
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                self.session(self.folder("pasv" if passive == "on" else "port"), passive)

    def lftp(self, passive, commands):
        script = (f"{trust()}set ftp:passive-mode {passive}; "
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
        self.assertTrue(lines[1].endswith(f":{SERVER.port}/{folder}"), lines[1])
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
        """Nothing set but the bounds of this test: paths relative to the home."""
        folder = self.folder("defaults")
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        self.local_file("up.bin", self.payload)
        base = ["lftp", "-u", f"{USER},{PASSWORD}", "-p", str(SERVER.port), "-e"]
        out = self.run_tool(base + [f"{trust()}set net:timeout {WAIT}; lcd {self.local}; "
                                    f"ls {folder}/sub; "
                                    f"get {folder}/sub/inner.bin -o got.bin; "
                                    f"put up.bin -o {folder}/sub/up.bin; "
                                    f"mkdir {folder}/made; rmdir {folder}/made; bye", "127.0.0.1"])
        self.assertRegex(out, r" inner\.bin\r?\n")
        self.assertNotRegex(out, r" sub\r?\n")
        self.assertSameBytes(self.read_local("got.bin"), self.extra)
        self.assertSameBytes(self.remote(folder, "sub/up.bin"), self.payload)
        self.assertFalse(self.remote_exists(folder, "made"))
        # Refused before any transfer, so lftp gives up at once instead of retrying.
        self.run_tool(base + [f"{trust()}set net:timeout {WAIT}; lcd {self.local}; "
                              f"put up.bin -o {folder}/nope/up.bin; bye", "127.0.0.1"], fails=True)
        self.run_tool(base + [f"{trust()}set net:timeout {WAIT}; ls {folder}/nope; bye",
                              "127.0.0.1"], fails=True)


    def test_mirror_both_ways(self):
        """mirror -R and mirror of a tree with subfolders, blanks and umlauts, over IPv4 and
        IPv6, passive and active: every file arrives with its time (MFMT up, MLSD down), and cd
        takes the paths lftp makes of PWD's."""
        self.make_tree(os.path.join(self.local, "tree"))
        for host in HOSTS:
            for passive in ("on", "off"):
                with self.subTest(host=host, passive=passive):
                    folder = f"lftp-mirror-{protocol(host)}-{passive}"
                    back = f"back-{protocol(host)}-{passive}"
                    out = self.run_tool([
                        "lftp", "-u", f"{USER},{PASSWORD}", "-p", str(SERVER.port), "-e",
                        f"{trust()}set ftp:passive-mode {passive}; set net:max-retries 1; "
                        f"set net:timeout {WAIT}; lcd {self.local}; mirror -R tree {folder}; "
                        f"mirror {folder} {back}; cd {folder}/deep; cd a; ls; "
                        f"cd /{folder}/deep/a/b; ls; bye", url_host(host)])
                    self.assertRegex(out, r" b\r?\n(.|\n)* c\.txt\r?\n")
                    tree = self.tree_of(os.path.join(self.local, "tree"))
                    self.assertEqual(self.tree_of(os.path.join(SERVER.home, folder)), tree)
                    self.assertEqual(self.tree_of(os.path.join(self.local, back)), tree)


    def test_deep_mirror_and_moved_folders(self):
        """A tree 20 folders deep mirrors both ways, and mv moves a folder with all it holds."""
        deep = os.path.join(self.local, "deep-tree")
        path = deep
        for level in range(20):
            path = os.path.join(path, f"level{level:02}")
        os.makedirs(path)
        with open(os.path.join(path, "bottom.txt"), "wb") as f:
            f.write(b"bottom")
        folder = self.folder("deep")
        self.run_tool(["lftp", "-u", f"{USER},{PASSWORD}", "-p", str(SERVER.port), "-e",
                       f"{trust()}set net:max-retries 1; set net:timeout {WAIT}; "
                       f"lcd {self.local}; mirror -R deep-tree {folder}/tree; "
                       f"mirror {folder}/tree deep-back; mv {folder}/tree {folder}/moved; "
                       f"bye", "127.0.0.1"])
        tree = self.tree_of(deep, times=False)
        self.assertEqual(len(tree), 1)
        self.assertEqual(self.tree_of(os.path.join(self.local, "deep-back"), times=False), tree)
        self.assertEqual(self.tree_of(os.path.join(SERVER.home, folder, "moved"), times=False),
                         tree)
        self.assertFalse(self.remote_exists(folder, "tree"))


class Tnftp(ClientTest):
    """tnftp (the BSD ftp), driven as a user types: cd with "..", mget of a pattern in a folder,
    rename of a folder, and pwd from the home."""

    TOOL = "tnftp"
    PLAIN_ONLY = True  # no FTPS

    def test_default_settings(self):
        folder = self.folder("defaults")
        os.makedirs(os.path.join(SERVER.home, folder, "sub", "deeper"))
        self.write_remote(folder, "sub/b.txt", b"bee")
        self.write_remote(folder, "sub/c.txt", b"sea")
        script = "\n".join([
            f"open 127.0.0.1 {SERVER.port}", f"user {USER} {PASSWORD}", "prompt off",
            f"lcd {self.local}", f"cd {folder}/sub/deeper", "cd ../..", "pwd", "cd ./sub",
            "cd ..", "mget sub/*.txt", "rename sub moved", "cd moved/deeper", "pwd", "bye", ""])
        # mget keeps the folder of each name NLST gives; tnftp makes no local folder itself.
        os.makedirs(os.path.join(self.local, "sub"))
        out = self.run_tool(["tnftp", "-n", "-v"], stdin=script.encode())
        self.assertIn(f'"/{folder}" is current directory', out.replace("/\"", '"'))
        self.assertIn(f'"/{folder}/moved/deeper', out)
        self.assertNotIn("\n550 ", out)
        self.assertNotIn("\n501 ", out)
        # mget asks for what NLST named, so each file arrives.
        self.assertEqual(self.read_local("sub/b.txt"), b"bee")
        self.assertEqual(self.read_local("sub/c.txt"), b"sea")
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "moved", "deeper")))


class FileZillaLike(ClientTest):
    """What FileZilla does, command by command, on ftplib: the home is "/", ".." at the top
    stays there, F2 renames a folder, and "Dateiberechtigungen" sends SITE CHMOD."""

    PLAIN_ONLY = True  # the sequence, not the TLS handshake, is what this test is about

    def test_a_session(self):
        folder = self.folder("session")
        os.makedirs(os.path.join(SERVER.home, folder, "AAA-folder"))
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", SERVER.port, timeout=WAIT)
        self.addCleanup(ftp.close)
        ftp.login(USER, PASSWORD)
        self.assertEqual(ftp.pwd(), "/")
        ftp.sendcmd("TYPE I")
        self.assertEqual(ftp.cwd(".."), '250 CWD command successful. "/" is current directory.')
        ftp.cwd(folder)
        names = {name for name, facts in ftp.mlsd() if facts["type"] in ("file", "dir")}
        self.assertEqual(names, {"payload.bin", "AAA-folder"})
        self.assertEqual(ftp.sendcmd("RNFR AAA-folder"),
                         "350 File exists, ready for destination name.")
        ftp.sendcmd("RNTO BBB-folder")
        self.assertTrue(os.path.isdir(os.path.join(SERVER.home, folder, "BBB-folder")))
        self.assertEqual(ftp.sendcmd("SITE CHMOD 640 payload.bin"), "200 SITE CHMOD command ok.")
        self.assertEqual(os.stat(os.path.join(SERVER.home, folder, "payload.bin")).st_mode & 0o777,
                         0o640)
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.sendcmd("RNTO nothing")
        self.assertEqual(str(refused.exception), "503 RNFR required first.")


class Ncftp(ClientTest):
    """ncftpget, ncftpput and ncftpls try FEAT, HELP SITE and CLNT first and go on without them.
    Remote paths are relative to the home: a path beginning with "/" names the drive's root."""

    TOOL = "ncftpput"
    PLAIN_ONLY = True  # no FTPS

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
    """rclone lists, copies and syncs both ways, checks, cats and deletes, on its defaults."""

    TOOL = "rclone"

    def setUp(self):
        super().setUp()
        if TLS:  # its FTP backend leaves --ca-cert aside and trusts what Go's TLS trusts
            self.env["SSL_CERT_FILE"] = SERVER.certificate

    def rclone(self, *args, fails=False):
        return self.run_tool(["rclone", "--config", os.path.join(self.local, "rclone.conf"),
                              "--contimeout", f"{WAIT}s", "--timeout", f"{WAIT}s"] + list(args),
                             fails=fails)

    def test_default_settings(self):
        for host in HOSTS:
            with self.subTest(host=host):
                self.session(host, self.folder(f"defaults-{protocol(host)}"))

    def session(self, host, folder):
        os.makedirs(os.path.join(SERVER.home, folder, "sub"))
        self.write_remote(folder, "sub/inner.bin", self.extra)
        secret = self.rclone("obscure", PASSWORD).strip()
        # rclone 1.60 puts an IPv6 host into its address only as it is given.
        remote = (f":ftp,host='{url_host(host)}',port={SERVER.port},user={USER},"
                  f"pass={secret}{',explicit_tls=true' if TLS else ''}:{folder}")

        self.assertRegex(self.rclone("lsl", remote), rf" {len(self.extra)} .* sub/inner\.bin\n")
        self.assertEqual(self.rclone("lsf", "-R", remote).split(),
                         ["payload.bin", "sub/", "sub/inner.bin"])
        got = subprocess.run(["rclone", "--config", os.path.join(self.local, "rclone.conf"),
                              "cat", remote + "/payload.bin"], capture_output=True,
                             timeout=WAIT, env=self.env)
        self.assertEqual(got.returncode, 0, got.stderr[-2000:])
        self.assertSameBytes(got.stdout, self.payload)
        self.rclone("cat", remote + "/missing.bin", fails=True)

        # Trees go both ways with their times (MFMT up, MLSD down).
        source = os.path.join(self.local, f"source-{protocol(host)}")
        self.make_tree(source)
        self.rclone("copy", source, remote + "/up")
        self.assertEqual(self.tree_of(os.path.join(SERVER.home, folder, "up")),
                         self.tree_of(source))
        self.rclone("check", source, remote + "/up")
        back = os.path.join(self.local, f"back-{protocol(host)}")
        self.rclone("sync", remote + "/up", back)
        self.assertEqual(self.tree_of(back), self.tree_of(source))
        # A changed file goes up again and replaces the old one; a removed one goes.
        with open(os.path.join(source, "top.bin"), "wb") as f:
            f.write(self.extra)
        os.remove(os.path.join(source, "deep", "a", "b", "c.txt"))
        self.rclone("sync", source, remote + "/up")
        self.assertEqual(self.tree_of(os.path.join(SERVER.home, folder, "up")),
                         self.tree_of(source))
        self.rclone("check", source, remote + "/up")
        self.rclone("delete", remote + "/up")
        self.assertEqual(self.tree_of(os.path.join(SERVER.home, folder, "up")), {})

    def test_names_that_differ_only_in_case_stay_two_files(self):
        folder = self.folder("case")
        source = os.path.join(self.local, "cased")
        os.makedirs(source)
        for name, data in (("Makefile", b"upper"), ("makefile", b"lower")):
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        remote = (f":ftp,host=127.0.0.1,port={SERVER.port},user={USER},"
                  f"pass={self.rclone('obscure', PASSWORD).strip()}"
                  f"{',explicit_tls=true' if TLS else ''}:{folder}/cased")
        self.rclone("sync", source, remote)
        self.rclone("check", source, remote)
        self.assertEqual(self.tree_of(os.path.join(SERVER.home, folder, "cased"), times=False),
                         self.tree_of(source, times=False))


    def test_many_connections_at_once(self):
        """rclone lists the folders of a wide tree over several control connections at once;
        over TLS each data connection resumes the latest ticket of any of them."""
        folder = self.folder("wide")
        names = ["payload.bin"]
        for number in range(24):
            os.makedirs(os.path.join(SERVER.home, folder, f"d{number:02}", "sub"))
            self.write_remote(folder, f"d{number:02}/sub/f.bin", self.extra[:number + 1])
            names += [f"d{number:02}/", f"d{number:02}/sub/", f"d{number:02}/sub/f.bin"]
        remote = (f":ftp,host=127.0.0.1,port={SERVER.port},user={USER},"
                  f"pass={self.rclone('obscure', PASSWORD).strip()}"
                  f"{',explicit_tls=true' if TLS else ''}:{folder}")
        self.assertEqual(sorted(self.rclone("lsf", "-R", "--checkers", "16", remote).split()),
                         sorted(names))


class Gio(ClientTest):
    """gio and gvfs (the GNOME file manager's FTP) in a D-Bus session of their own: gvfs names
    the home "/" and gives every path from there."""

    TOOL = "gio"
    PLAIN_ONLY = True  # gvfs's FTP backend has no FTPS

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
    TLS = "--tls" in sys.argv
    unittest.main(argv=sys.argv[:1] + [arg for arg in sys.argv[2:] if arg != "--tls"],
                  verbosity=2)
