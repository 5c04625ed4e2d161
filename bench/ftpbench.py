#!/usr/bin/env python3
"""Throughput and latency of an FTP server on loopback, measured by a client that reads and
writes with large buffers.

  ftpbench.py --port PORT --user U --password P --dir REMOTE_DIR [--quick]

REMOTE_DIR (as the server names it after login, for example "/" or "C:/bench/") must hold
big.bin and the folder many/ that prepare() creates in the served folder."""
import argparse
import os
import socket
import statistics
import sys
import time

BUFFER = 1024 * 1024


class Ftp:
    """A small blocking FTP client: just what the measurements need."""

    def __init__(self, port, timeout=120):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb")
        self.reply()

    def reply(self):
        line = self.file.readline().decode("latin-1")
        if len(line) > 3 and line[3] == "-":
            code = line[:3]
            while True:
                more = self.file.readline().decode("latin-1")
                if more.startswith(code + " ") or not more:
                    line = more
                    break
        if not line:
            raise ConnectionError("connection closed")
        return line.rstrip("\r\n")

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply()

    def login(self, user, password):
        self.cmd("USER " + user)
        answer = self.cmd("PASS " + password)
        if not answer.startswith("230"):
            raise RuntimeError("login refused: " + answer)

    def pasv(self):
        answer = self.cmd("PASV")
        numbers = answer[answer.index("(") + 1:answer.index(")")].split(",")
        port = int(numbers[4]) * 256 + int(numbers[5])
        return socket.create_connection(("127.0.0.1", port), timeout=120)

    def retr(self, command):
        data = self.pasv()
        start = self.cmd(command)
        if not start.startswith("150"):
            raise RuntimeError(start)
        buffer = bytearray(BUFFER)
        view = memoryview(buffer)
        total = 0
        while True:
            got = data.recv_into(view)
            if not got:
                break
            total += got
        data.close()
        end = self.reply()
        if not end.startswith("226"):
            raise RuntimeError(end)
        return total

    def stor(self, command, size):
        data = self.pasv()
        start = self.cmd(command)
        if not start.startswith("150"):
            raise RuntimeError(start)
        chunk = os.urandom(BUFFER)
        left = size
        while left > 0:
            data.sendall(chunk[:min(left, BUFFER)])
            left -= min(left, BUFFER)
        data.close()
        end = self.reply()
        if not end.startswith("226"):
            raise RuntimeError(end)

    def close(self):
        try:
            self.cmd("QUIT")
        except OSError:
            pass
        self.sock.close()


def prepare(folder, big_mib, files):
    """Creates big.bin and many/ with `files` small files in the folder the server serves."""
    big = os.path.join(folder, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != big_mib << 20:
        with open(big, "wb") as f:
            block = os.urandom(BUFFER)
            for _ in range(big_mib):
                f.write(block)
    many = os.path.join(folder, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(files):
        path = os.path.join(many, "file%05d.txt" % i)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write("x")


def measure(args):
    figures = {}
    ftp = Ftp(args.port)
    ftp.login(args.user, args.password)
    ftp.cmd("TYPE I")
    ftp.cmd("CWD " + args.dir)

    size = args.big_mib << 20
    start = time.perf_counter()
    got = ftp.retr("RETR big.bin")
    elapsed = time.perf_counter() - start
    assert got == size, got
    figures["RETR MB/s"] = size / elapsed / 1e6

    start = time.perf_counter()
    ftp.stor("STOR upload.bin", size)
    figures["STOR MB/s"] = size / (time.perf_counter() - start) / 1e6

    start = time.perf_counter()
    ftp.retr("LIST many/")
    figures["LIST s"] = time.perf_counter() - start
    ftp.close()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", default="bench")
    parser.add_argument("--password", default="bench")
    parser.add_argument("--dir", default="/")
    parser.add_argument("--big-mib", type=int, default=512)
    args = parser.parse_args()
    for name, value in measure(args).items():
        print("%-12s %10.3f" % (name, value))


if __name__ == "__main__":
    sys.exit(main())
