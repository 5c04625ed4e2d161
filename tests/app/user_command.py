"""ftpserv user add|set|remove|list: against a running headless server, which puts the change
in force and on disk at once, and against a stopped one, whose FTPUSERS.DAT the command edits
itself; what it refuses, a server that does not answer, and the password asked for on a
terminal. Every wait is bounded."""
import fcntl
import itertools
import ftplib
import os
import pty
import pwd
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import headless_ftpserv
from headless_ftpserv import WAIT, prepare, serve

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ftpusers import RECORD_COUNT, RECORD_SIZE, fields, record  # noqa: E402

# Ten records behind the 250th and a piece of one, as a longer table of another version leaves.
BEYOND = b"".join(record(f"later{i}", "pw", "C:\\srv\\", "a", left_over=b"+")
                  for i in range(10)) + b"half a record"


class UserCommand(unittest.TestCase):
    def setUp(self):
        top = prepare(self, "")
        for folder in ("srv/anna", "srv/frank"):
            os.makedirs(os.path.join(self.drive_c, folder))
        os.symlink(top, os.path.join(self.drive_c, "srv", "up"))
        with open(self.settings, "w") as ini:
            ini.write(f"[Drives]\nC={self.drive_c}\n")
        self.table = ([record("anna", "anna-pw", "C:\\srv\\anna\\", "r", left_over=b"#")] +
                      [record() for _ in range(RECORD_COUNT - 1)])
        self.write_users(b"".join(self.table) + BEYOND)
        os.chmod(self.user_file, 0o644)

    def write_users(self, data):
        with open(self.user_file, "wb") as users:
            users.write(data)

    def read_users(self):
        with open(self.user_file, "rb") as users:
            return users.read()

    def records(self):
        data = self.read_users()
        return [data[i * RECORD_SIZE:(i + 1) * RECORD_SIZE] for i in range(RECORD_COUNT)]

    def user(self, *args, password=None, stdin=None):
        """Runs the command without a display or a runtime folder; returns (status, stdout,
        stderr). The password, when given, goes to standard input."""
        env = {key: value for key, value in self.env.items() if key != "XDG_RUNTIME_DIR"}
        options = ["--password-stdin"] if password is not None else []
        done = subprocess.run([headless_ftpserv.FTPSERV, "user", "--data-dir", self.data, *args,
                               *options], env=env, capture_output=True, text=True, timeout=WAIT,
                              input=None if password is None else password + "\n",
                              stdin=stdin)
        self.assertNotIn("XDG_RUNTIME_DIR", done.stderr)
        if password:
            self.assertNotIn(password, done.stdout + done.stderr)
        return done.returncode, done.stdout, done.stderr

    def stop(self, run):
        run.process.send_signal(signal.SIGTERM)
        status, rest, errors = run.finish()
        self.assertEqual((status, errors), (0, []))
        return run.lines + rest

    def login(self, port, name, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=WAIT)
        self.addCleanup(ftp.close)
        return ftp.login(name, password)

    def test_changes_to_a_running_server_are_in_force_and_on_disk_at_once(self):
        run, port = serve(self)
        self.assertEqual(self.user("add", "frank", "--folder", "C:\\srv\\frank", "--rights", "a",
                                   password="fr4nk-pw"),
                         (0, "ftpserv: user frank added\n", ""))
        self.assertEqual(fields(self.records()[1]), ("frank", "fr4nk-pw", "C:\\srv\\frank\\", "a"))
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600)
        self.assertEqual(self.read_users()[RECORD_COUNT * RECORD_SIZE:], BEYOND)
        run.wait_for("<stamp> ! User frank added by the administration command")
        self.assertEqual(self.login(port, "frank", "fr4nk-pw"), "230 User frank logged in.")

        self.assertEqual(self.user("add", "gina", "--folder", f"{self.drive_c}/srv/frank",
                                   password="g1na-pw")[0], 0)
        self.assertEqual(self.login(port, "gina", "g1na-pw"), "230 User gina logged in.")
        self.assertEqual(self.user("remove", "gina"), (0, "ftpserv: user gina removed\n", ""))
        with self.assertRaises(ftplib.error_perm) as refused:
            self.login(port, "gina", "g1na-pw")
        self.assertEqual(str(refused.exception), "530 Login incorrect.")
        self.assertEqual(self.user("set", "frank", "--rights", "w"),
                         (0, "ftpserv: user frank changed\n", ""))
        self.assertEqual(self.user("list"),
                         (0, "anna\tC:\\srv\\anna\\\tr\nfrank\tC:\\srv\\frank\\\tw\n", ""))

        log = self.stop(run)
        self.assertIn("! User gina removed by the administration command", "\n".join(log))
        self.assertIn("! User frank changed by the administration command", "\n".join(log))
        self.assertNotIn("-pw", "\n".join(log))
        # What the server saved at its close still holds the changes, and the records behind.
        records = self.records()
        self.assertEqual(records[0], self.table[0])
        self.assertEqual(fields(records[1]), ("frank", "fr4nk-pw", "C:\\srv\\frank\\", "w"))
        self.assertEqual(fields(records[2]), ("", "", "", "r"))
        self.assertEqual(self.read_users()[RECORD_COUNT * RECORD_SIZE:], BEYOND)

    def test_a_stopped_server_has_its_file_edited_under_the_folder_lock(self):
        self.assertEqual(self.user("add", "frank", "--folder", f"{self.drive_c}/srv/./frank/",
                                   password="fr4nk-pw"),
                         (0, "ftpserv: user frank added\n", ""))
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600)
        expected = self.table[:]
        expected[1] = record("frank", "fr4nk-pw", "C:\\srv\\frank\\", "r")
        self.assertEqual(self.read_users(), b"".join(expected) + BEYOND)

        self.assertEqual(self.user("set", "frank", "--folder", "c:\\srv\\anna", "--rights", "a",
                                   password="n3w-pw")[0], 0)
        self.assertEqual(fields(self.records()[1]), ("frank", "n3w-pw", "C:\\srv\\anna\\", "a"))
        self.assertEqual(self.user("set", "frank", "--rights", "r")[0], 0)
        self.assertEqual(fields(self.records()[1]), ("frank", "n3w-pw", "C:\\srv\\anna\\", "r"))
        self.assertEqual(self.user("remove", "anna")[0], 0)
        self.assertEqual(self.user("list"), (0, "frank\tC:\\srv\\anna\\\tr\n", ""))
        self.assertEqual(fields(self.records()[0]), ("", "", "", "r"))
        self.assertEqual(self.read_users()[RECORD_COUNT * RECORD_SIZE:], BEYOND)
        # The command has let the folder go.
        with open(os.path.join(self.data, "ftpserv.lock")) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_refusals_change_nothing(self):
        settings = self.settings
        # Upper case and a dash never occur in a temporary folder's name, which the
        # messages show.
        pw = "Pw-1"
        refused = [
            (["add", "x", "--folder", "C:\\srv\\x", "--rights", "rw"], pw,
             'the rights are r (download), w (upload) or a (all), not "rw"'),
            (["add", "x", "--folder", "/elsewhere/x"], pw,
             f"no drive reaches /elsewhere/x: map one in [Drives] of {settings}"),
            (["add", "x", "--folder", "D:\\x"], pw,
             f"drive D: is not mapped in [Drives] of {settings}"),
            (["add", "x", "--folder", "srv\\x"], pw,
             "the folder needs a drive, as in C:\\srv\\ftp\\anna, or must be an absolute path "
             "such as /srv/ftp/anna"),
            (["add", "x", "--folder", "C:\\"], pw,
             "the folder C:\\ reaches the program folder C:\\data\\, which holds the passwords"),
            (["add", "x", "--folder", "C:\\srv\\..\\DATA"], pw,
             "the folder C:\\srv\\..\\DATA\\ reaches the program folder C:\\data\\, which holds "
             "the passwords"),
            (["add", "x", "--folder", self.drive_c], pw,
             "the folder C:\\ reaches the program folder C:\\data\\, which holds the passwords"),
            (["set", "anna", "--folder", "C:\\srv\\up"], None,
             f"the folder C:\\srv\\up\\ reaches the program folder {self.data}, which holds "
             "the passwords"),
            (["add", "", "--folder", "C:\\srv\\x"], pw, "the name is empty"),
            (["add", " ", "--folder", "C:\\srv\\x"], pw, "the name is empty"),
            (["add", "n" * 51, "--folder", "C:\\srv\\x"], pw, "the name is longer than 50 bytes"),
            (["add", "x", "--folder", "C:\\srv\\x"], "", "the password is empty"),
            (["add", "anna", "--folder", "C:\\srv\\x"], pw, "user anna exists already"),
            (["set", "nobody", "--rights", "a"], None, "there is no user nobody"),
            (["remove", "nobody"], None, "there is no user nobody"),
            (["remove", "Anna"], None, "there is no user Anna"),
        ]
        before = self.read_users()
        for mode in ("stopped", "running"):
            run = serve(self)[0] if mode == "running" else None
            for args, password, message in refused:
                with self.subTest(mode=mode, args=args):
                    self.assertEqual(self.user(*args, password=password),
                                     (1, "", f"ftpserv: {message}\n"))
                    self.assertEqual(self.read_users(), before)
            if run:
                log = self.stop(run)
                self.assertNotIn("administration command", "\n".join(log))
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600,
                         "the server's own save at its close")
        self.assertEqual(self.read_users(), before)

    def test_bad_usage(self):
        cases = [
            ([], "user needs add, set, remove, list or anonymous (see ftpserv user --help)"),
            (["drop", "anna"], "user needs add, set, remove, list or anonymous (see ftpserv user --help)"),
            (["add"], "user add needs a name"),
            (["add", "x"], "user add needs --folder"),
            (["list", "x"], "user list: unexpected x"),
            (["remove", "anna", "--rights", "r"], "user remove takes no --rights"),
            (["add", "x", "--folder", "C:\\srv\\x", "--frob"], "Unknown option 'frob'."),
            (["set", "anna", "--rights"], "Missing value after '--rights'."),
            (["anonymous"], "user anonymous needs on or off"),
            (["anonymous", "yes"], "user anonymous needs on or off, not yes"),
            (["anonymous", "on", "x"], "user anonymous: unexpected x"),
        ]
        before = self.read_users()
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.user(*args), (2, "", f"ftpserv: {message}\n"))
        # A password that cannot be asked for.
        self.assertEqual(self.user("add", "x", "--folder", "C:\\srv\\x", stdin=subprocess.DEVNULL),
                         (2, "", "ftpserv: standard input is no terminal: give the password on "
                                 "it with --password-stdin\n"))
        self.assertEqual(self.read_users(), before)
        self.assertFalse(os.path.exists(os.path.join(self.data, "ftpserv.lock")))

        status, out, errors = self.user("--help")
        self.assertEqual((status, errors), (0, ""))
        for option in ("--data-dir <DIR>", "--folder <PATH>", "--rights <r|w|a>",
                       "--password-stdin", "add NAME", "set NAME", "remove NAME", "list",
                       "anonymous on|off"):
            self.assertIn(option, out)

    def test_a_server_that_does_not_answer_is_named(self):
        # In a session of its own no exit in the test's process group hangs it up while it is
        # stopped, as the system does to stopped members of a group left without a parent.
        run, _ = serve(self, start_new_session=True)
        run.process.send_signal(signal.SIGSTOP)
        try:
            self.assertEqual(self.user("list"),
                             (1, "", f"ftpserv: the data folder {self.data} is in use by process "
                                     f"{run.process.pid}, which does not answer\n"))
        finally:
            run.process.send_signal(signal.SIGCONT)
        self.stop(run)

    def test_a_holder_without_a_channel_is_waited_for_then_named(self):
        with open(os.path.join(self.data, "ftpserv.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            lock.write(f"{os.getpid()}\n")
            lock.flush()
            self.assertEqual(self.user("list"),
                             (1, "", f"ftpserv: the data folder {self.data} is in use by process "
                                     f"{os.getpid()}, which does not answer\n"))
            # A holder that lets go within the wait, as another command does.
            command = subprocess.Popen([headless_ftpserv.FTPSERV, "user", "--data-dir", self.data,
                                        "remove", "anna"], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda: command.poll() is None and command.kill())
            time.sleep(0.5)
            lock.truncate(0)
        self.assertEqual(command.communicate(timeout=WAIT), ("ftpserv: user anna removed\n", ""))
        self.assertEqual(fields(self.records()[0]), ("", "", "", "r"))

    def asked_on_a_terminal(self, typed):
        """Runs user add on a terminal, typing each entry of typed at its prompt; returns the
        status, the prompts on standard error and what the terminal showed."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        env = {key: value for key, value in self.env.items() if key != "XDG_RUNTIME_DIR"}
        process = subprocess.Popen([headless_ftpserv.FTPSERV, "user", "add", "frank", "--folder",
                                    "C:\\srv\\frank", "--data-dir", self.data], env=env,
                                   stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        prompts, shown = b"", b""
        deadline = time.monotonic() + WAIT
        for prompt, entry in zip(itertools.cycle((b"Password for frank: ", b"Again: ")), typed):
            while not prompts.endswith(prompt):
                ready, _, _ = select.select([process.stderr, master], [], [],
                                            max(0, deadline - time.monotonic()))
                self.assertTrue(ready, f"no prompt {prompt!r} in {prompts!r}")
                if process.stderr in ready:
                    prompts += os.read(process.stderr.fileno(), 100)
                if master in ready:
                    shown += os.read(master, 100)
            os.write(master, entry.encode() + b"\n")
        status = process.wait(timeout=WAIT)
        while select.select([master], [], [], 0)[0]:
            try:
                shown += os.read(master, 100)
            except OSError:  # the terminal's last user has gone
                break
        errors = prompts + process.stderr.read()
        process.stdout.close()
        process.stderr.close()
        return status, errors.decode(), shown

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_root_leaves_a_folder_to_its_owner_and_others_are_refused_naming_it(self):
        # A service's folder: its user owns the folder, the settings and the users (0600).
        service = 65534
        for path in (self.temp.name, self.data, self.config, self.settings, self.user_file):
            os.chown(path, service, service)
        os.chmod(self.user_file, 0o600)
        self.assertEqual(self.user("add", "frank", "--folder", "C:\\srv\\frank",
                                   password="fr4nk-pw")[0], 0)
        run, _ = serve(self)  # as root too: the certificate, the key and the lock are made
        self.stop(run)
        for folder in (self.data, self.config):
            for name in os.listdir(folder):
                info = os.stat(os.path.join(folder, name))
                self.assertEqual((info.st_uid, info.st_gid), (service, service), name)
        self.assertEqual(stat.S_IMODE(os.stat(self.user_file).st_mode), 0o600)

        # Someone who may read the file and write the folder, but does not own the file, would
        # take it away from its owner.
        os.chmod(self.temp.name, 0o755)
        os.chmod(self.data, 0o777)
        os.chmod(self.user_file, 0o644)
        env = {key: value for key, value in self.env.items() if key != "XDG_RUNTIME_DIR"}
        done = subprocess.run(["setpriv", "--reuid", "1", "--regid", "1", "--clear-groups",
                               headless_ftpserv.FTPSERV, "user", "--data-dir", self.data, "remove",
                               "frank"], env=env, capture_output=True, text=True, timeout=WAIT)
        owner = pwd.getpwuid(service).pw_name
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, f"ftpserv: cannot write {self.user_file}: it belongs to "
                                      f"{owner}, who alone (or root) may replace it: nothing "
                                      f"changed\n")
        self.assertEqual(fields(self.records()[1])[0], "frank")

    def test_the_password_is_asked_twice_on_the_terminal_and_never_shown(self):
        # A slip is asked again; three in a row end the command.
        status, errors, shown = self.asked_on_a_terminal(["a", "b", "c", "d", "e", "f"])
        self.assertEqual((status, errors), (1, "Password for frank: Again: ftpserv: the passwords "
                                               "differ; once more\n" * 2 + "Password for frank: "
                                               "Again: ftpserv: the passwords differ\n"))
        self.assertEqual(fields(self.records()[1]), ("", "", "", "r"))

        status, errors, shown = self.asked_on_a_terminal(["fr4nk-pw", "other", "fr4nk-pw",
                                                          "fr4nk-pw"])
        self.assertEqual((status, errors), (0, "Password for frank: Again: ftpserv: the passwords "
                                               "differ; once more\nPassword for frank: Again: "))
        self.assertNotIn(b"fr4nk", shown)
        self.assertEqual(fields(self.records()[1]), ("frank", "fr4nk-pw", "C:\\srv\\frank\\", "r"))

    def test_a_missing_folder_is_refused_unless_made(self):
        missing = os.path.join(self.drive_c, "srv", "gina")
        self.assertEqual(self.user("add", "gina", "--folder", missing, password="g1na-pw"),
                         (1, "", f"ftpserv: the folder {missing} does not exist (--create makes "
                                 f"it)\n"))
        self.assertEqual(self.user("add", "gina", "--folder", missing, "--create",
                                   password="g1na-pw")[0], 0)
        self.assertEqual(stat.S_IMODE(os.stat(missing).st_mode), 0o750)
        self.assertEqual(fields(self.records()[1])[:3], ("gina", "g1na-pw", "C:\\srv\\gina\\"))
        self.assertEqual(self.user("list", "--create")[0], 2)

if __name__ == "__main__":
    headless_ftpserv.FTPSERV = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
