"""The program without a display: a real FTP client logs in as a user from "FTPUSERS.DAT", the
activity log arrives on standard output, and SIGTERM or SIGINT ends the run through the close
sequence. Every wait is bounded."""
import configparser
import ftplib
import hashlib
import io
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ftpusers import RECORD_COUNT, record  # noqa: E402

FTPSERV = None  # set from the command line
WAIT = 15  # seconds: the bound of every wait
STAMP = r"\d\d\.\d\d\.\d\d/\d\d:\d\d:\d\d UTC"  # de_DE short date, long time, zone UTC


def prepare(test, drive_c):
    """Scratch folders for one test, removed after it: test.config and test.data, the folder
    test.drive_c (drive_c below the scratch folder, "" for the folder itself), the paths
    test.settings and test.user_file in them, and test.env, the environment of a program
    without a display that uses them. Returns the scratch folder."""
    test.temp = tempfile.TemporaryDirectory()
    test.addCleanup(test.temp.cleanup)
    top = test.temp.name
    test.config, test.data = os.path.join(top, "config"), os.path.join(top, "data")
    test.drive_c = os.path.join(top, drive_c) if drive_c else top
    runtime = os.path.join(top, "runtime")
    for folder in (test.config, test.data, test.drive_c):
        os.makedirs(folder, exist_ok=True)
    os.mkdir(runtime, 0o700)
    test.settings = os.path.join(test.config, "ftpserv.ini")
    test.user_file = os.path.join(test.data, "FTPUSERS.DAT")
    test.env = {key: value for key, value in os.environ.items()
                if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    test.env.update(XDG_CONFIG_HOME=test.config, XDG_RUNTIME_DIR=runtime, LC_ALL="de_DE.UTF-8",
                    TZ="UTC")
    return top


def serve(test, **popen):
    """A headless run on test.data with test.env, on a port of the system's choice, once it
    listens; returns it and the port. It is killed after the test, unless it has ended."""
    run = Run(["--headless", "--port", "0", "--data-dir", test.data], test.env, **popen)
    test.addCleanup(run.kill)
    return run, run.wait_for_start()


def certificate_lines(data, made):
    """The log lines of a start that finds, or first makes, its certificate in data."""
    certificate = os.path.join(data, "ftpserv-cert.pem")
    with open(certificate) as pem:
        der = ssl.PEM_cert_to_DER_cert(pem.read())

    def colons(digest):
        return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2)).upper()
    lines = [f"<stamp> ! TLS certificate {certificate}, SHA-256 fingerprint "
             f"{colons(hashlib.sha256(der).hexdigest())}",
             f"<stamp> ! lftp trusts it with: set ssl:ca-file {certificate} (or set "
             f"ssl:verify-certificate/{colons(hashlib.sha1(der).hexdigest())} no)"]
    if made:
        lines.insert(0, f"<stamp> ! TLS: made the self-signed certificate {certificate}")
    return lines


class Run:
    """One ftpserv process, its output lines collected by reader threads."""

    def __init__(self, args, env, program=None, **popen):
        self.process = subprocess.Popen((program or [FTPSERV]) + args, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, **popen)
        self.stdout, self.stderr = queue.Queue(), queue.Queue()
        self.lines = []
        self.readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.process.stdout, self.stdout),
                                              (self.process.stderr, self.stderr))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def wait_for(self, pattern):
        """Reads log lines until one matches the pattern (with <stamp> for the date stamp)."""
        return self.wait_for_match("^" + re.escape(pattern).replace(re.escape("<stamp>"), STAMP)
                                   .replace(re.escape("<rest>"), ".*") + "$")

    def wait_for_match(self, regex):
        """Reads log lines until one matches the regular expression; returns it."""
        while True:
            try:
                line = self.stdout.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError(f"no log line matching {regex!r} in {self.lines}") from None
            if line is None:
                raise AssertionError(f"output ended before {regex!r}: {self.lines}")
            self.lines.append(line)
            if re.search(regex, line):
                return line

    def wait_for_start(self):
        """Reads log lines up to the one after "started" that names the port; returns it."""
        line = self.wait_for("<stamp> ! Listening on port <rest>")
        return int(re.search(r"Listening on port (\d+) ", line).group(1))

    def finish(self):
        """Waits for the end; returns the exit status and the rest of both outputs."""
        status = self.process.wait(timeout=WAIT)
        return status, self._drain(self.stdout), self._drain(self.stderr)

    @staticmethod
    def _drain(lines):
        rest = []
        while (line := lines.get(timeout=WAIT)) is not None:
            rest.append(line)
        return rest

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)
        for reader in self.readers:
            reader.join(timeout=WAIT)
        self.process.stdout.close()
        self.process.stderr.close()


class Headless(unittest.TestCase):
    def setUp(self):
        prepare(self, "drive-c")
        os.makedirs(os.path.join(self.drive_c, "pub", "anna"))
        self.users = (record("anna", "geheim", "C:\\pub\\anna\\", "r", left_over=b"#") +
                      record("", "", "", "r", left_over=b"old") +
                      b"".join(record() for _ in range(RECORD_COUNT - 2)))
        with open(self.user_file, "wb") as users:
            users.write(self.users)
        os.chmod(self.user_file, 0o644)
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n\n[Data]\nPort=2121\n")

    def start(self, *extra, port=0, data=None):
        run = Run(["--headless", "--port", str(port), "--data-dir", data or self.data, *extra],
                  self.env)
        self.addCleanup(run.kill)
        return run

    def read_settings(self):
        ini = configparser.ConfigParser()
        ini.optionxform = str
        ini.read(self.settings)
        return ini

    def test_a_user_from_the_file_logs_in_and_sigterm_ends_the_run(self):
        run = self.start()
        port = run.wait_for_start()

        ftp = ftplib.FTP()
        self.assertEqual(ftp.connect("127.0.0.1", port, timeout=WAIT),
                         "220 Hollimer FTP Server ready")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login("anna", "falsch")
        self.assertEqual(str(refused.exception), "530 Login incorrect.")
        self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
        self.assertEqual(ftp.pwd(), "/")
        # The home is the top: ".." there stays in it.
        self.assertEqual(ftp.cwd(".."), '250 CWD command successful. "/" is current directory.')
        self.assertEqual(ftp.quit(), "221 Goodbye.")
        run.wait_for("<stamp> ! User: anna IP: 127.0.0.1 disconnected")

        run.process.send_signal(signal.SIGTERM)
        status, rest, errors = run.finish()
        self.assertEqual(status, 0)
        self.assertEqual(errors, [])
        log = run.lines + rest
        expected = certificate_lines(self.data, made=True) + [
            "<stamp> ! Velbrost FTP Server started",
            f"<stamp> ! Listening on port {port} (every IPv6 and IPv4 address), data folder "
            f"{self.data}, 1 user in FTPUSERS.DAT",
            "<stamp> ! 127.0.0.1 connected",
            "<stamp> User: anna IP: 127.0.0.1 rejected.",
            "<stamp> User: anna IP: 127.0.0.1 logged in.",
            "<stamp> User: anna entered C:\\pub\\anna\\",
            "<stamp> ! User: anna IP: 127.0.0.1 disconnected",
            "<stamp> ! Velbrost FTP Server stopped",
        ]
        self.assertEqual(len(log), len(expected), log)
        for line, pattern in zip(log, expected):
            self.assertRegex(line, "^" + re.escape(pattern).replace(re.escape("<stamp>"), STAMP) + "$")
        self.assertNotIn("geheim", "\n".join(log))
        self.assertNotIn("falsch", "\n".join(log))

        # The close sequence wrote the users back byte for byte, for the owner's eyes only ...
        with open(self.user_file, "rb") as users:
            self.assertEqual(users.read(), self.users)
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600)
        # ... and the settings, the port setting untouched by --port, the drive map kept.
        ini = self.read_settings()
        self.assertEqual(ini["Data"]["Port"], "2121")
        self.assertEqual(ini["Drives"]["C"], self.drive_c)
        # A run without a window has no window's place to keep.
        self.assertNotIn("Window", ini)

    def test_no_platform_plugin_is_needed_without_a_display(self):
        """A headless run and the administration command load none: with one that cannot be
        loaded the server serves and the command lists as before."""
        env = dict(self.env, QT_QPA_PLATFORM="nosuchplugin")
        listing = (0, "anna\tC:\\pub\\anna\\\tr\n", "")

        def user_list():
            done = subprocess.run([FTPSERV, "user", "list", "--data-dir", self.data], env=env,
                                  capture_output=True, text=True, timeout=WAIT)
            return done.returncode, done.stdout, done.stderr

        self.assertEqual(user_list(), listing)  # no server: from the file
        run = Run(["--headless", "--port", "0", "--data-dir", self.data], env)
        self.addCleanup(run.kill)
        port = run.wait_for_start()
        ftp = ftplib.FTP()
        self.assertEqual(ftp.connect("127.0.0.1", port, timeout=WAIT),
                         "220 Hollimer FTP Server ready")
        self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
        self.assertEqual(ftp.nlst(), [])
        self.assertEqual(ftp.quit(), "221 Goodbye.")
        self.assertEqual(user_list(), listing)  # from the running server
        run.process.send_signal(signal.SIGTERM)
        status, rest, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        self.assertRegex(rest[-1], "^" + STAMP + re.escape(" ! Velbrost FTP Server stopped") + "$")

    def test_control_characters_a_client_sends_reach_standard_output_as_question_marks(self):
        run = self.start()
        port = run.wait_for_start()
        for name, shown in ((b"evil\x1b]0;T\x07\x1b[2J", "evil?]0;T??[2J"),
                            ("Jörg".encode(), "Jörg")):
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
                replies = client.makefile("rb")
                self.assertEqual(replies.readline(), b"220 Hollimer FTP Server ready\r\n")
                client.sendall(b"USER " + name + b"\r\n")
                self.assertEqual(replies.readline()[:4], b"331 ")
                client.sendall(b"QUIT\r\n")
                self.assertEqual(replies.readline(), b"221 Goodbye.\r\n")
            run.wait_for(f"<stamp> ! User: {shown} IP: 127.0.0.1 disconnected")
        self.assertEqual([line for line in run.lines if "\x1b" in line or "\x07" in line], [])

    def test_records_beyond_the_250th_come_through_a_run_unchanged(self):
        longer = self.users + b"".join(record(f"u{i}", "pw", "C:\\pub\\", "a", left_over=b"+")
                                       for i in range(10)) + b"half a record"
        with open(self.user_file, "wb") as users:
            users.write(longer)
        run = self.start()
        run.wait_for("<stamp> ! Velbrost FTP Server started")
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish()[0], 0)
        with open(self.user_file, "rb") as users:
            self.assertEqual(users.read(), longer)

    def test_sigint_also_ends_the_run_through_the_close_sequence(self):
        run = self.start()
        run.wait_for("<stamp> ! Velbrost FTP Server started")
        run.process.send_signal(signal.SIGINT)
        status, rest, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        self.assertRegex(rest[-1], "^" + STAMP + re.escape(" ! Velbrost FTP Server stopped") + "$")
        self.assertNotIn("Window", self.read_settings())

    def test_a_port_in_use_is_reported_on_standard_error_and_fails_the_run(self):
        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::", 0))
            taken.listen()
            port = taken.getsockname()[1]
            run = self.start(port=port)
            status, log, errors = run.finish()
        self.assertNotEqual(status, 0)
        self.assertEqual(len(log), 3, log)  # the certificate: made, loaded, and how lftp trusts it
        for line, pattern in zip(log, certificate_lines(self.data, made=True)):
            self.assertRegex(line, "^" + re.escape(pattern).replace(re.escape("<stamp>"), STAMP) + "$")
        self.assertEqual(len(errors), 1, errors)
        self.assertEqual(errors[0], f"ftpserv: cannot listen on port {port}: another program "
                                    f"uses it; choose another port with --port or [Data] Port "
                                    f"in {self.settings}")

    def test_a_second_copy_on_the_same_data_folder_names_the_first_and_fails(self):
        first = self.start()
        port = first.wait_for_start()
        second = self.start()
        status, log, errors = second.finish()
        self.assertEqual((status, log, errors),
                         (1, [], [f"ftpserv: the data folder {self.data} is in use by process "
                                  f"{first.process.pid}"]))
        self.assertIsNone(first.process.poll())
        ftp = ftplib.FTP()
        self.assertEqual(ftp.connect("127.0.0.1", port, timeout=WAIT),
                         "220 Hollimer FTP Server ready")
        ftp.close()
        # The data folder is what makes a copy the same: another one runs beside.
        other = os.path.join(self.temp.name, "other-data")
        os.mkdir(other)
        beside = self.start(data=other)
        self.assertNotEqual(beside.wait_for_start(), port)
        for run in (first, beside):
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.finish()[0], 0)

    def test_a_copy_with_other_settings_on_the_same_data_folder_writes_nothing(self):
        first = self.start()
        first.wait_for("<stamp> ! Velbrost FTP Server started")
        before = {name: os.stat(os.path.join(self.data, name)).st_mtime_ns
                  for name in os.listdir(self.data)}
        other = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.temp.name, "other-config"))
        second = Run(["--headless", "--port", "0", "--data-dir", self.data], other)
        self.addCleanup(second.kill)
        status, log, errors = second.finish()
        self.assertEqual((status, log, errors),
                         (1, [], [f"ftpserv: the data folder {self.data} is in use by process "
                                  f"{first.process.pid}"]))
        self.assertFalse(os.path.exists(other["XDG_CONFIG_HOME"]))
        self.assertEqual({name: os.stat(os.path.join(self.data, name)).st_mtime_ns
                          for name in os.listdir(self.data)}, before)
        self.assertIsNone(first.process.poll())
        first.process.send_signal(signal.SIGTERM)
        self.assertEqual(first.finish()[0], 0)

    def test_command_line(self):
        missing = os.path.join(self.data, "missing")
        inner = os.path.join(self.drive_c, "inner")
        os.mkdir(inner)
        cases = [
            (["--version"], 0, "ftpserv 1.0"),
            (["--help"], 0, "--data-dir <DIR>"),
            (["--headless", "--data-dir", missing], 2, f"ftpserv: --data-dir {missing}: no such folder"),
            (["--headless", "--port", "70000"], 2, "ftpserv: --port 70000: not a port number (1-65535)"),
            (["--headless", "--port", "abc"], 2, "ftpserv: --port abc: not a port number (1-65535)"),
            (["--headless", "--rights", "a"], 2, "ftpserv: --rights a: only with --share"),
            (["--headless", "--share", self.drive_c, "--rights", "rw"], 2,
             "ftpserv: --rights rw: not one of r, w, a"),
            (["--headless", "--share", missing], 2, f"ftpserv: --share {missing}: no such folder"),
            (["--headless", "--share", self.temp.name], 2,
             f"ftpserv: --share {self.temp.name}: no drive of {self.settings} [Drives] reaches it"),
            (["--headless", "--share", self.drive_c, "--data-dir", inner], 2,
             f"ftpserv: --share {self.drive_c}: it holds the data folder {inner}, with every "
             f"password in it"),
            (["--headless", "stray"], 2, "ftpserv: unexpected argument stray (see --help)"),
            # Named before the display is looked for: there is none here.
            (["--bogus"], 2, "ftpserv: Unknown option 'bogus' (see --help)"),
            (["--port"], 2, "ftpserv: Missing value after '--port' (see --help)"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                done = subprocess.run([FTPSERV] + args, env=self.env, capture_output=True,
                                      text=True, timeout=WAIT)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(text, done.stdout + done.stderr)
                if status != 0:
                    self.assertEqual(done.stderr, text + "\n")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_low_port_without_privileges_says_how_to_get_port_21(self):
        for folder in (self.temp.name, self.config, self.data, os.path.join(self.temp.name, "runtime")):
            os.chown(folder, 65534, 65534)
        os.chown(self.user_file, 65534, 65534)
        os.chown(self.settings, 65534, 65534)
        done = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                               FTPSERV, "--headless", "--port", "21", "--data-dir", self.data],
                              env=self.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, "^ftpserv: cannot listen on port 21: ports below 1024 need "
                         r"privileges\. Use a port from 1024 up \(--port 2121\), let the program "
                         r"bind low ports \(sudo setcap cap_net_bind_service=\+ep \S+ftpserv\), or "
                         r"run it as the installed service \(systemctl start ftpserv\)\n$")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_the_data_folder_is_the_programs_when_its_user_may_write_there_else_the_users(self):
        top = self.temp.name
        programs, home = os.path.join(top, "programs"), os.path.join(top, "home")
        os.mkdir(programs, 0o755)
        os.mkdir(home)
        program = shutil.copy(FTPSERV, programs)
        for path in (top, self.config, self.settings, home, os.path.join(top, "runtime")):
            os.chown(path, 65534, 65534)
        env = {key: value for key, value in self.env.items() if key != "XDG_DATA_HOME"}
        env["HOME"] = home

        def data_folder():
            run = Run(["--headless", "--port", "0"], env, program=[
                "setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", program])
            self.addCleanup(run.kill)
            line = run.wait_for("<stamp> ! Listening on port <rest>")
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.finish()[0], 0)
            return re.search(r", data folder (.*), \d+ users in FTPUSERS\.DAT$", line).group(1)

        # A folder the user cannot write: the data goes to the user's own, made for the user.
        own = os.path.join(home, ".local", "share", "ftpserv")
        self.assertEqual(data_folder(), own)
        self.assertEqual(stat.S_IMODE(os.stat(own).st_mode), 0o700)
        self.assertEqual(os.stat(own).st_uid, 65534)
        self.assertEqual(os.listdir(programs), ["ftpserv"], "nothing made beside the program")
        # A copy the user may write is portable: its data stays beside it.
        os.chown(programs, 65534, 65534)
        self.assertEqual(data_folder(), programs)
        self.assertIn("ftpserv-cert.pem", os.listdir(programs))

    def test_a_port_setting_that_is_no_port_is_named_with_its_file(self):
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n\n[Data]\nPort=notaport\n")
        run = Run(["--headless", "--data-dir", self.data], self.env)
        self.addCleanup(run.kill)
        status, _, errors = run.finish()
        self.assertEqual((status, errors), (1, [f"ftpserv: {self.settings} [Data] Port=notaport: "
                                                 f"not a port number (1-65535)"]))

    def test_an_address_and_a_port_that_are_none_are_named_before_anything_listens(self):
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n\n[Data]\nAddr=not..an..addr\n\n"
                      f"[TLS]\nImplicitPort=99999\n")
        run = self.start()
        named = [run.wait_for("<stamp> ! ftpserv.ini [Data] Addr=not..an..addr: not an IP "
                              "address; using :: (every address)"),
                 run.wait_for("<stamp> ! ftpserv.ini [TLS] ImplicitPort=99999: not a port (1 to "
                              "65535); using none")]
        self.assertFalse([line for line in run.lines if "Listening" in line], run.lines)
        port = run.wait_for_start()
        self.assertIn(f"Listening on port {port} (every IPv6 and IPv4 address), data folder",
                      run.lines[-1])
        self.assertNotIn("implicit", run.lines[-1])
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
        ftp.quit()
        # And again at a reload, with what a reload makes of a limit that is no number.
        with open(self.settings, "a") as ini:
            ini.write("\n[Limits]\nMaxClients=abc\n")
        run.process.send_signal(signal.SIGHUP)
        run.wait_for("<stamp> ! ftpserv.ini [Data] Addr=not..an..addr: not an IP address; using "
                     ":: (every address)")
        run.wait_for("<stamp> ! ftpserv.ini [Limits] MaxClients=abc: not a number; using 0 (no "
                     "limit)")
        run.wait_for("<stamp> ! Reloaded ftpserv.ini: no change")
        run.process.send_signal(signal.SIGTERM)
        status, rest, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        log = "\n".join(run.lines + rest)
        for cryptic in ("inet_addr", "getservbyname", "Error 22"):
            self.assertNotIn(cryptic, log)
        self.assertEqual(len(named), 2)

    def test_anonymous_login_set_by_the_command_holds_through_a_restart(self):
        anonymous = os.path.join(self.drive_c, "pub", "open")
        os.makedirs(anonymous)
        with open(self.user_file, "r+b") as users:
            users.seek(len(record()))  # the free second record
            users.write(record("anonymous", "", "C:\\pub\\open\\", "r"))

        def command(*words):
            done = subprocess.run([FTPSERV, "user", "anonymous", *words, "--data-dir", self.data],
                                  env=self.env, capture_output=True, text=True, timeout=WAIT)
            return done.returncode, done.stdout, done.stderr

        def login(port):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=WAIT)
            try:
                return ftp.login("visitor", "any@where")
            except ftplib.error_perm as refused:
                return str(refused)
            finally:
                ftp.close()

        self.assertEqual(command("on"), (0, "ftpserv: anonymous login on\n", ""))
        self.assertEqual(self.read_settings()["Users"]["Anonymous"], "1")
        for start in ("first", "after a restart"):
            with self.subTest(start=start):
                run = self.start()
                port = run.wait_for_start()
                self.assertEqual(login(port), "230 User visitor logged in.")
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish()[0], 0)
        self.assertEqual(self.read_settings()["Users"]["Anonymous"], "1")

        # A running server takes it at once, and keeps it in the file.
        run = self.start()
        port = run.wait_for_start()
        self.assertEqual(command("off"), (0, "ftpserv: anonymous login off\n", ""))
        run.wait_for("<stamp> ! Anonymous login off by the administration command")
        self.assertEqual(login(port), "530 Login incorrect.")
        self.assertEqual(self.read_settings()["Users"]["Anonymous"], "0")
        self.assertEqual(command("maybe"),
                         (2, "", "ftpserv: user anonymous needs on or off, not maybe\n"))

    def test_without_a_display_it_says_to_use_headless(self):
        env = {key: value for key, value in self.env.items() if key != "XDG_RUNTIME_DIR"}
        done = subprocess.run([FTPSERV, "--data-dir", self.data], env=env, capture_output=True,
                              text=True, timeout=WAIT)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertEqual(done.stderr, "ftpserv: no display to open the window on (DISPLAY is not "
                                      "set); use --headless to run without one\n")
        self.assertFalse(os.path.exists(self.user_file + ".new"))
        # A display that names no X server is no display either, where the toolkit would abort.
        number = next(n for n in range(900, 1000) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        done = subprocess.run([FTPSERV, "--data-dir", self.data], env=dict(env, DISPLAY=f":{number}"),
                              capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (2, "", f"ftpserv: no display to open the window on (no X server answers "
                                 f"at DISPLAY=:{number}); use --headless to run without one\n"))
        # Help needs no runtime folder either, and the toolkit says nothing about one.
        done = subprocess.run([FTPSERV, "--help"], env=env, capture_output=True, text=True,
                              timeout=WAIT)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for text in ("port 21", "ftpserv.ini", "SIGTERM", "SIGHUP", "Exit status"):
            self.assertIn(text, done.stdout)

    def test_a_folder_shared_in_one_command(self):
        """No users: the start says how to add one; --share serves a folder to any login, with
        curl and ftplib on their defaults, and leaves no FTPUSERS.DAT behind."""
        os.remove(self.user_file)
        empty = self.start()
        port = empty.wait_for_start()
        empty.wait_for('<stamp> ! No users yet, so nobody can log in: add one with "ftpserv user '
                       'add NAME --folder FOLDER" or under Tools > Benutzerverwaltung, or share a '
                       'folder with "ftpserv --share FOLDER"')
        empty.process.send_signal(signal.SIGTERM)
        self.assertEqual(empty.finish()[0], 0)
        os.remove(self.user_file)

        shared = os.path.join(self.drive_c, "pub")  # anna's folder is below it: nothing to her
        with open(os.path.join(shared, "hello.txt"), "wb") as file:
            file.write(b"hello\n")
        for rights, uploads in ((None, False), ("a", True)):
            with self.subTest(rights=rights):
                run = self.start("--share", shared, *(["--rights", rights] if rights else []))
                port = run.wait_for_start()
                what = "to read and write" if rights else "read-only"
                run.wait_for(f"<stamp> ! Sharing {shared} {what} for this run: log in with any "
                             f"name and any password")
                url = f"ftp://127.0.0.1:{port}/"
                got = subprocess.run(["curl", "-sS", url + "hello.txt"], capture_output=True,
                                     timeout=WAIT)
                self.assertEqual((got.returncode, got.stdout), (0, b"hello\n"), got.stderr)
                put = subprocess.run(["curl", "-sS", "-T", "-", url + "up.txt"], input=b"up",
                                     capture_output=True, timeout=WAIT)
                self.assertEqual(put.returncode == 0, uploads, put.stderr)
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=WAIT)
                self.assertEqual(ftp.login("whoever", "anything"), "230 User whoever logged in.")
                self.assertEqual(ftp.pwd(), "/")
                self.assertIn("hello.txt", ftp.nlst())
                self.assertIn("anna", ftp.nlst())
                ftp.quit()
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish()[0], 0)
                self.assertFalse(os.path.exists(self.user_file))


class Certificates(unittest.TestCase):
    """The certificate ftpserv makes for itself, or the one the settings name, and what a
    broken one leaves: plain FTP, and AUTH TLS refused."""

    def setUp(self):
        prepare(self, "drive-c")
        with open(self.user_file, "wb") as users:
            users.write(record("anna", "geheim", "C:\\", "a") +
                        b"".join(record() for _ in range(RECORD_COUNT - 1)))
        self.certificate = os.path.join(self.data, "ftpserv-cert.pem")
        self.key = os.path.join(self.data, "ftpserv-key.pem")

    def serve(self, tls=""):
        """A run with these [TLS] lines, once it has started; returns it and its port."""
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n\n[TLS]\n{tls}\n")
        run = Run(["--headless", "--port", "0", "--data-dir", self.data], self.env)
        self.addCleanup(run.kill)
        return run, run.wait_for_start()

    def stop(self, run):
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish()[0], 0)

    def secure_login(self, port):
        """ftplib does not resume the TLS session on data connections: runs that it transfers
        with say RequireReuse=0."""
        context = ssl.create_default_context(cafile=self.certificate)
        ftp = ftplib.FTP_TLS(context=context)
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.addCleanup(ftp.close)
        self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
        ftp.prot_p()
        return ftp

    def test_made_once_then_kept_and_named_by_its_fingerprint(self):
        run, port = self.serve("RequireReuse=0")
        made = certificate_lines(self.data, made=True)
        for line, pattern in zip(run.lines, made):
            self.assertRegex(line, "^" + re.escape(pattern).replace(re.escape("<stamp>"), STAMP))
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        with open(self.certificate, "rb") as pem:
            first = pem.read()
        ftp = self.secure_login(port)
        ftp.storbinary("STOR up.bin", io.BytesIO(b"x" * 100000))
        self.assertEqual(ftp.size("up.bin"), 100000)
        ftp.quit()
        run.wait_for("<stamp> ! 127.0.0.1 switched to TLSv1.3 TLS_AES_256_GCM_SHA384")
        self.stop(run)

        run, port = self.serve()
        kept = certificate_lines(self.data, made=False)[0]
        self.assertRegex(run.lines[0],
                         "^" + re.escape(kept).replace(re.escape("<stamp>"), STAMP) + "$")
        with open(self.certificate, "rb") as pem:
            self.assertEqual(pem.read(), first)
        self.secure_login(port).quit()
        self.stop(run)

    def test_a_certificate_that_cannot_be_used_leaves_plain_ftp(self):
        other = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, other)
        run, _ = self.serve()  # makes the certificate of this data folder
        self.stop(run)
        broken = os.path.join(other, "broken.pem")
        with open(broken, "w") as pem:
            pem.write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
        missing = os.path.join(other, "missing.pem")
        stranger = os.path.join(other, "stranger.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", stranger], check=True,
                       capture_output=True, timeout=WAIT)
        cases = [
            (f"CertificateFile={broken}\nKeyFile={self.key}", f"certificate {broken}: "),
            (f"CertificateFile={missing}\nKeyFile={self.key}",
             f"certificate {missing}: No such file or directory"),
            (f"CertificateFile={self.certificate}\nKeyFile={stranger}", f"key {stranger}: "),
            (f"CertificateFile={self.certificate}", "[TLS] needs both CertificateFile and KeyFile"),
        ]
        for tls, reason in cases:
            with self.subTest(reason=reason):
                run, port = self.serve(tls)
                self.assertEqual(len(run.lines), 3, run.lines)  # TLS off, started, listening
                self.assertRegex(run.lines[0], "^" + STAMP + re.escape(" ! TLS is off: " + reason))
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=WAIT)
                self.assertNotIn("AUTH TLS", ftp.sendcmd("FEAT"))
                with self.assertRaises(ftplib.error_temp) as refused:
                    ftp.sendcmd("AUTH TLS")
                self.assertEqual(str(refused.exception), "431 TLS is not available on this server.")
                self.assertEqual(ftp.login("anna", "geheim"), "230 User anna logged in.")
                ftp.quit()
                self.stop(run)

    def test_required_tls_keeps_every_plain_login_out(self):
        for tls in ("Require=1\nRequireReuse=0", f"Require=1\nCertificateFile={self.certificate}"):
            with self.subTest(tls=tls):  # the second: TLS off, so nobody gets in
                run, port = self.serve(tls)
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", port, timeout=WAIT)
                for command in ("USER anna", "PASS geheim"):
                    with self.assertRaises(ftplib.error_perm) as refused:
                        ftp.sendcmd(command)
                    self.assertEqual(str(refused.exception),
                                     "530 TLS is required: use AUTH TLS first.")
                ftp.close()
                if "CertificateFile" not in tls:
                    ftp = self.secure_login(port)
                    self.assertEqual(ftp.nlst(), [])
                    ftp.quit()
                self.stop(run)


if __name__ == "__main__":
    FTPSERV = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
