#!/usr/bin/env python3
"""Adds a user to FTPUSERS.DAT, or replaces the first user of that name, for machines without
a display. Stop the server first: it writes its own table over the file when it closes.

    tools/add-user.py DATA_DIR NAME 'C:\\srv\\ftp\\anna' RIGHTS

DATA_DIR is the folder of FTPUSERS.DAT (the program's folder, or its --data-dir). RIGHTS is
r (download), w (upload) or a (all). The password is asked for, or read from standard input
with --password-stdin; it never appears on the command line."""
import argparse
import configparser
import getpass
import os
import sys

from ftpusers import RECORD_COUNT, field, read_table, set_field, write_table


def drive_map(settings):
    """Drive letter to host folder, as the program reads section "Drives"; C is "/" unless set."""
    ini = configparser.ConfigParser(interpolation=None)
    ini.optionxform = str
    ini.read(settings, encoding="utf-8")
    drives = {"C": "/"}
    if ini.has_section("Drives"):
        for key, value in ini.items("Drives"):
            if len(key) == 1 and key.isascii() and key.isalpha() and value:
                folder = os.path.join(os.path.dirname(os.path.abspath(settings)), value)
                drives[key.upper()] = os.path.normpath(folder)
    return drives


def drive_paths_of(folder, drives):
    """Every drive path (upper case, ending in a backslash) that names the host folder."""
    result = set()
    for letter, root in drives.items():
        for r in {root, os.path.realpath(root)}:
            for f in {os.path.abspath(folder), os.path.realpath(folder)}:
                rel = os.path.relpath(f, r)
                if rel == os.pardir or rel.startswith(os.pardir + os.sep) or "\\" in rel:
                    continue
                rest = "" if rel == os.curdir else rel.replace("/", "\\") + "\\"
                result.add((letter + ":\\" + rest).upper())
    return result


def normalised(path):
    """Drive, then each component followed by a backslash; "." dropped, ".." climbs."""
    drive, rest = (path[:2], path[2:]) if path[1:2] == ":" else ("", path)
    parts = []
    for part in rest.replace("/", "\\").split("\\"):
        if part == "..":
            parts = parts[:-1]
        elif part not in ("", "."):
            parts.append(part)
    return (drive + "\\" + "".join(p + "\\" for p in parts)).upper()


def main():
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data_dir", help="the folder of FTPUSERS.DAT")
    parser.add_argument("name")
    parser.add_argument("path", help=r"the user's folder as a Windows path, e.g. C:\srv\ftp\anna")
    parser.add_argument("rights", choices=["r", "w", "a"])
    parser.add_argument("--password-stdin", action="store_true",
                        help="read the password from the first line of standard input")
    parser.add_argument("--settings", default=os.path.join(config, "ftpserv.ini"),
                        help="the server's settings file, for its drive map")
    args = parser.parse_args()

    if not args.name.strip():
        sys.exit("add-user: the name is empty")
    path = args.path if args.path.endswith("\\") else args.path + "\\"
    if path[1:2] != ":":
        sys.exit(r"add-user: the path needs a drive, e.g. C:\srv\ftp\anna")
    # The program folder holds this file with every password in it: no user may reach it.
    for program in drive_paths_of(args.data_dir, drive_map(args.settings)):
        if program.startswith(normalised(path)):
            sys.exit(f"add-user: {path} reaches the program folder {program}")
    if args.password_stdin:
        password = sys.stdin.readline().rstrip("\r\n")
    else:
        password = getpass.getpass(f"Password for {args.name}: ")
        if getpass.getpass("Again: ") != password:
            sys.exit("add-user: the passwords differ")

    file = os.path.join(args.data_dir, "FTPUSERS.DAT")
    try:
        table = read_table(file)
        name = args.name.encode()
        slot = next((r for r in table if field(r, "name") == name), None)
        if slot is None:
            slot = next((r for r in table if field(r, "name") == b""), None)
        if slot is None:
            sys.exit(f"add-user: all {RECORD_COUNT} records are taken")
        replaced = field(slot, "name") == name
        for which, value in (("name", name), ("password", password.encode()),
                             ("path", path.encode()), ("rights", args.rights.encode())):
            set_field(slot, which, value)
    except ValueError as error:
        sys.exit(f"add-user: {error}")
    write_table(file, table)
    print(f"{'replaced' if replaced else 'added'} {args.name} in {file}")


if __name__ == "__main__":
    main()
