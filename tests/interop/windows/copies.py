"""ftpserv.exe under Wine through tools/wine-ftpserv, started as the Linux program is: the log on
standard output, SIGTERM ending the run through the close sequence with status 0, a second copy
on the same data folder refused with status 1 naming the running one, and a copy on another data
folder running beside it. Every wait is bounded."""
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

DROP_IN = None  # set from the command line
WAIT = 60  # seconds: Wine's first start in a fresh prefix is slow


class Run:
    def __init__(self, args, env):
        self.process = subprocess.Popen([DROP_IN] + args, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, regex):
        while True:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                raise AssertionError(f"output ended before {regex!r}: {self.process.stderr.read()}")
            if re.search(regex, line):
                return line

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)


class Copies(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.config = os.path.join(self.temp.name, "config")
        os.mkdir(self.config)
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config)

    def start(self, data):
        os.makedirs(data, exist_ok=True)
        run = Run(["--headless", "--port", "0", "--data-dir", data], self.env)
        self.addCleanup(run.kill)
        return run

    def test_a_second_copy_on_the_data_folder_is_refused_and_another_runs_beside(self):
        data = os.path.join(self.temp.name, "data")
        first = self.start(data)
        first.wait_for(r" ! Listening on port \d+ ")
        second = subprocess.run([DROP_IN, "--headless", "--port", "0", "--data-dir", data],
                                env=self.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertRegex(second.stderr, r"^ftpserv: the data folder \S+ is in use by process \d+\n$")
        beside = self.start(os.path.join(self.temp.name, "other"))
        beside.wait_for(r" ! Listening on port \d+ ")
        for run in (first, beside):
            run.process.send_signal(signal.SIGTERM)
            run.wait_for(r" ! Velbrost FTP Server stopped$")
            self.assertEqual(run.process.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    DROP_IN = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
