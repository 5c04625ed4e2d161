"""ftpserv.service: systemd-analyze verify passes it, and what it does works. As a system user
made for the test, with only the unit's capability, its system call filters (confine.py) and its
ExecStart and environment on a data folder of the test's own, the installed program answers on
port 21, runs as that user with that one capability, serves downloads, uploads and listings to
a user of its FTPUSERS.DAT in the clear and over TLS, and at SIGTERM ends with status 0 and
writes ftpserv.ini beside the data, nothing but the certificate readable by others. Skipped
without root, and when port 21 is taken on this machine.

    service.py CMAKE BUILD
"""
import ftplib
import io
import os
import pwd
import re
import shlex
import shutil
import signal
import ssl
import stat
import sys
import tempfile
import unittest

from dist_support import UNIT, WAIT, install, read_unit, run, service_setting, skip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import headless_ftpserv  # noqa: E402
from headless_ftpserv import Run  # noqa: E402
from ftpusers import RECORD_COUNT, record  # noqa: E402

CMAKE = BUILD = None  # set from the command line
CAP_NET_BIND_SERVICE = 1 << 10
PYTHON = "/usr/bin/python3"  # the one python3-seccomp is for, and that any user may run
CONTENT = bytes(range(256)) * 4096  # 1 MiB: more than one block on the worker threads


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.top = cls.temp.name
        os.chmod(cls.top, 0o755)  # the test's user runs the program from here
        cls.root = os.path.join(cls.top, "root")
        install(CMAKE, BUILD, "/usr", destdir=cls.root)
        cls.unit_path = os.path.join(cls.root, "usr", UNIT)
        cls.unit = read_unit(cls.unit_path)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_systemd_analyze_verify_passes_it(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("no systemd-analyze here")
        # systemd checks that ExecStart's program exists and that the manual page opens: both
        # are taken from the tree.
        folder = os.path.join(self.top, "verify")
        os.mkdir(folder)
        checked = os.path.join(folder, "ftpserv.service")
        with open(self.unit_path) as unit, open(checked, "w") as copy:
            copy.write(re.sub(r"^ExecStart=/", f"ExecStart={self.root}/", unit.read(),
                              flags=re.MULTILINE))
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        done = run(["systemd-analyze", "verify", checked], env=env)
        if "Failed to initialize manager" in done.stderr or "Failed to setup" in done.stderr:
            self.skipTest(f"systemd-analyze cannot run here: {done.stderr.strip()}")
        # Unknown keys and wrong values are only warned about, with status 0.
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_its_own_user_with_one_capability_serves_port_21(self):
        if os.geteuid() != 0:
            self.skipTest("making a system user and dropping to it needs root")
        if run([PYTHON, "-c", "import seccomp"]).returncode != 0:
            self.skipTest(f"{PYTHON} has no seccomp module (Debian's python3-seccomp)")
        user = self.make_user()
        state = self.make_state_folder(user)
        pub = os.path.join(self.top, "pub")
        os.mkdir(pub)
        os.chown(pub, user.pw_uid, user.pw_gid)
        with open(os.path.join(pub, "a.bin"), "wb") as f:
            f.write(CONTENT)
        with open(os.path.join(state, "FTPUSERS.DAT"), "wb") as users:
            users.write(record("anna", "geheim", "C:" + pub.replace("/", "\\") + "\\", "a") +
                        b"".join(record() for _ in range(RECORD_COUNT - 1)))
        with open(os.path.join(state, "ftpserv.ini"), "w") as ini:
            ini.write("[TLS]\nRequireReuse=0\n")  # ftplib does not resume TLS sessions
        for name in os.listdir(state):
            os.chown(os.path.join(state, name), user.pw_uid, user.pw_gid)
            os.chmod(os.path.join(state, name), 0o600)

        server = self.start(user, state)
        line = server.wait_for("<rest> ! Listening on port <rest>")
        self.assertRegex(line, r"! Listening on port 21 \(")

        # Each way the bytes go, under the filters: sendfile and splice in the clear, TLS on
        # the worker threads.
        for ftp in (ftplib.FTP(), ftplib.FTP_TLS(context=ssl.create_default_context(
                cafile=os.path.join(state, "ftpserv-cert.pem")))):
            with self.subTest(client=type(ftp).__name__):
                self.addCleanup(ftp.close)
                self.assertEqual(ftp.connect("127.0.0.1", 21, timeout=WAIT),
                                 "220 Hollimer FTP Server ready")
                ftp.login("anna", "geheim")
                if isinstance(ftp, ftplib.FTP_TLS):
                    ftp.prot_p()
                received = io.BytesIO()
                ftp.retrbinary("RETR a.bin", received.write)
                self.assertEqual(received.getvalue(), CONTENT)
                upload = f"up-{type(ftp).__name__}.bin"
                ftp.storbinary(f"STOR {upload}", io.BytesIO(CONTENT))
                with open(os.path.join(pub, upload), "rb") as stored:
                    self.assertEqual(stored.read(), CONTENT)
                self.assertIn(upload, [name for name, _ in ftp.mlsd()])
                ftp.quit()

        status = self.status(server.process.pid)
        self.assertEqual(os.readlink(f"/proc/{server.process.pid}/exe"),
                         os.path.join(self.root, "usr/bin/ftpserv"))
        self.assertEqual(status["Uid"].split(), [str(user.pw_uid)] * 4)
        self.assertEqual(status["Gid"].split(), [str(user.pw_gid)] * 4)
        for capabilities in ("CapEff", "CapPrm", "CapAmb", "CapBnd"):
            self.assertEqual(int(status[capabilities], 16), CAP_NET_BIND_SERVICE, capabilities)
        self.assertEqual((status["NoNewPrivs"], status["Seccomp"]), ("1", "2"))

        server.process.send_signal(signal.SIGTERM)
        exit_status, _, errors = server.finish()
        self.assertEqual((exit_status, errors), (0, []))
        with open(os.path.join(state, "ftpserv.ini")) as ini:
            self.assertNotIn("[Window]", ini.read())  # a service has no window to keep
        self.assertEqual(sorted(os.listdir(state)), ["FTPUSERS.DAT", "ftpserv-cert.pem",
                                                     "ftpserv-key.pem", "ftpserv.ini",
                                                     "ftpserv.lock"])
        for name in os.listdir(state):
            info = os.stat(os.path.join(state, name))
            self.assertEqual(info.st_uid, user.pw_uid, name)
            if name != "ftpserv-cert.pem":  # public: clients may be given it
                self.assertEqual(stat.S_IMODE(info.st_mode) & 0o077, 0, name)

    def make_user(self):
        name = f"ftpst{os.getpid()}"
        done = run(["useradd", "--system", "--user-group", "--no-create-home",
                    "--shell", "/usr/sbin/nologin", name])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.addCleanup(run, ["userdel", name])
        return pwd.getpwnam(name)

    def make_state_folder(self, user):
        """StateDirectory= with its mode, owned by the user, standing in for /var/lib/NAME."""
        state = os.path.join(self.top, "state", service_setting(self.unit, "StateDirectory"))
        os.makedirs(state)
        os.chmod(os.path.dirname(state), 0o755)
        os.chown(state, user.pw_uid, user.pw_gid)
        os.chmod(state, int(service_setting(self.unit, "StateDirectoryMode", "0755"), 8))
        return state

    def start(self, user, state):
        """The unit's ExecStart as systemd starts it, with the installed program and the
        test's state folder; skips the test when port 21 is taken."""
        def here(value):
            return value.replace("/var/lib/" + service_setting(self.unit, "StateDirectory"), state)

        program, *arguments = map(here, shlex.split(service_setting(self.unit, "ExecStart")))
        private_tmp = os.path.join(self.top, "tmp")  # PrivateTmp=
        os.mkdir(private_tmp, 0o700)
        os.chown(private_tmp, user.pw_uid, user.pw_gid)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "USER": user.pw_name, "LOGNAME": user.pw_name, "HOME": state,
               "SHELL": user.pw_shell, "LANG": "C.UTF-8", "TMPDIR": private_tmp}
        for assignments in self.unit["Service"].get("Environment", []):
            for assignment in shlex.split(assignments):
                key, _, value = assignment.partition("=")
                env[key] = here(value)
        self.assertEqual(service_setting(self.unit, "NoNewPrivileges"), "yes")
        ambient = self.capabilities("AmbientCapabilities")
        bounding = self.capabilities("CapabilityBoundingSet")
        # Run puts headless_ftpserv.FTPSERV first.
        headless_ftpserv.FTPSERV = shutil.which("setpriv")
        confine = os.path.join(self.top, "confine")
        os.mkdir(confine)
        for script in ("confine.py", "dist_support.py"):
            shutil.copy(os.path.join(HERE, script), confine)
        started = Run(["--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--init-groups",
                       "--inh-caps", ambient, "--ambient-caps", ambient,
                       "--bounding-set", bounding, "--no-new-privs",
                       PYTHON, os.path.join(confine, "confine.py"), self.unit_path, "--",
                       os.path.join(self.root, program.lstrip("/")), *arguments], env)
        self.addCleanup(started.kill)
        try:
            started.wait_for("<rest> ! Velbrost FTP Server started")
        except AssertionError as missing:
            if started.process.poll() is None:
                raise
            status, _, errors = started.finish()
            if any("cannot listen on port 21: another program uses it" in line for line in errors):
                self.skipTest("port 21 is taken on this machine")
            raise AssertionError(f"{missing}; exit status {status}, standard error {errors}") \
                from None
        return started

    def capabilities(self, key):
        """A unit's capability list as setpriv takes it: -all,+net_bind_service,..."""
        return ",".join(["-all"] + ["+" + name.lower().removeprefix("cap_")
                                    for name in service_setting(self.unit, key, "").split()])

    @staticmethod
    def status(pid):
        with open(f"/proc/{pid}/status") as status:
            return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


if __name__ == "__main__":
    CMAKE, BUILD = sys.argv[1:3]
    program = unittest.main(argv=sys.argv[:1] + sys.argv[3:], exit=False)
    result = program.result
    if result.testsRun and len(result.skipped) == result.testsRun:
        skip("; ".join(reason for _, reason in result.skipped))
    sys.exit(0 if result.wasSuccessful() else 1)
