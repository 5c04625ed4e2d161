"""The program without a display keeps nothing of a session once it has ended: after thousands
of visitors that connect, give a long name and quit, its resident memory is where it was after
the first few hundred. Every wait is bounded."""
import os
import re
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_ftpserv  # noqa: E402
from headless_ftpserv import WAIT, prepare, serve  # noqa: E402

WARM_UP = 500
SESSIONS = 20000
CLIENTS = 4  # at once
NAME = b"x" * 2000
# Room for the allocator's slack; the log lines of these sessions once held 100 MiB.
GROWTH_KIB = 8 * 1024


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB$", status.read(), re.MULTILINE).group(1))


class Memory(unittest.TestCase):
    def setUp(self):
        prepare(self, "drive-c")

    def visit(self, port, count, failures):
        try:
            for _ in range(count):
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
                    replies = client.makefile("rb")
                    replies.readline()
                    client.sendall(b"USER " + NAME + b"\r\n")
                    replies.readline()
                    client.sendall(b"QUIT\r\n")
                    if replies.readline() != b"221 Goodbye.\r\n":
                        raise AssertionError("no 221 to QUIT")
                    replies.read()  # until the server closes
        except (OSError, AssertionError) as error:  # for the test's own thread to report
            failures.append(error)

    def sessions(self, run, port, count):
        """count sessions by CLIENTS clients at once; returns once the log has each end."""
        failures = []
        clients = [threading.Thread(target=self.visit, args=(port, count // CLIENTS, failures))
                   for _ in range(CLIENTS)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        self.assertEqual(failures, [])
        for _ in range(count):
            run.wait_for("<stamp> ! User: <rest> IP: 127.0.0.1 disconnected")
        run.lines.clear()

    def test_sessions_that_ended_leave_nothing_behind(self):
        run, port = serve(self)
        self.sessions(run, port, WARM_UP)
        warm = resident_kib(run.process.pid)
        self.sessions(run, port, SESSIONS)
        growth = resident_kib(run.process.pid) - warm
        self.assertLess(growth, GROWTH_KIB,
                        f"{growth} KiB more after {SESSIONS} sessions than after {WARM_UP}")


if __name__ == "__main__":
    headless_ftpserv.FTPSERV = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
