#!/usr/bin/env python3
"""Adds a user to FTPUSERS.DAT, or replaces the first user of that name, through
"ftpserv user": a running server takes the change at once, a stopped one has its file edited.

    tools/add-user.py DATA_DIR NAME 'C:\\srv\\ftp\\anna' RIGHTS

DATA_DIR is the folder of FTPUSERS.DAT (the server's data folder or its --data-dir). RIGHTS is
r (download), w (upload) or a (all). The password is asked for, or read from standard input
with --password-stdin; it never appears on the command line."""
import argparse
import getpass
import os
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data_dir", help="the folder of FTPUSERS.DAT")
    parser.add_argument("name")
    parser.add_argument("path", help=r"the user's folder as a Windows path, e.g. C:\srv\ftp\anna")
    parser.add_argument("rights", choices=["r", "w", "a"])
    parser.add_argument("--password-stdin", action="store_true",
                        help="read the password from the first line of standard input")
    parser.add_argument("--ftpserv", help="the program (default: ftpserv in DATA_DIR, which is "
                                          "its folder by default, or on the PATH)")
    args = parser.parse_args()

    program = args.ftpserv or os.path.join(args.data_dir, "ftpserv")
    if not args.ftpserv and not os.access(program, os.X_OK):
        program = shutil.which("ftpserv") or sys.exit("add-user: no ftpserv found: give --ftpserv")
    if args.password_stdin:
        password = sys.stdin.readline().rstrip("\r\n")
    else:
        password = getpass.getpass(f"Password for {args.name}: ")
        if getpass.getpass("Again: ") != password:
            sys.exit("add-user: the passwords differ")

    user = [program, "user", "--data-dir", args.data_dir]
    listed = subprocess.run(user + ["list"], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.exit(listed.stderr.rstrip("\n"))
    replaced = args.name in (line.split("\t")[0] for line in listed.stdout.splitlines())
    done = subprocess.run(user + ["set" if replaced else "add", args.name, "--folder", args.path,
                                  "--rights", args.rights, "--password-stdin"],
                          input=password + "\n", stdout=subprocess.DEVNULL, text=True)
    if done.returncode != 0:
        sys.exit(done.returncode)
    print(f"{'replaced' if replaced else 'added'} {args.name} in "
          f"{os.path.join(args.data_dir, 'FTPUSERS.DAT')}")


if __name__ == "__main__":
    main()
