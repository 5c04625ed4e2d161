"""Puts this process under the system call settings of a unit, as systemd 252 does once it has
switched to the unit's user, and runs the command in its place:

    confine.py UNIT -- COMMAND [ARGUMENT...]

SystemCallFilter= (an allow list of calls and @groups, as systemd-analyze names them; any other
call ends the process with SIGSYS), MemoryDenyWriteExecute= (no memory both writable and
executable, none made executable later), RestrictAddressFamilies= (an allow list of socket
families) and UMask=, each its own seccomp filter as with systemd. Needs python3-seccomp.
"""
import errno
import mmap
import os
import socket
import subprocess
import sys

import seccomp

from dist_support import read_unit, service_setting

SHM_EXEC = 0o100000
FAMILIES = 64  # above every AF_ number of Linux


def syscall_groups():
    """{"@group": [calls and @groups]} as this machine's systemd defines them."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                             text=True, timeout=30, check=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        calls |= expand(groups[name], groups) if name.startswith("@") else {name}
    return calls


def allow_only(calls):
    rules = seccomp.SyscallFilter(seccomp.KILL_PROCESS)
    for call in sorted(calls):
        try:
            rules.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a call of another architecture
    rules.load()


def deny_write_execute():
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    both = mmap.PROT_WRITE | mmap.PROT_EXEC
    for call, argument, mask in (("mmap", 2, both), ("mprotect", 2, mmap.PROT_EXEC),
                                 ("pkey_mprotect", 2, mmap.PROT_EXEC), ("shmat", 2, SHM_EXEC)):
        rules.add_rule(seccomp.ERRNO(errno.EPERM), call,
                       seccomp.Arg(argument, seccomp.MASKED_EQ, mask, mask))
    rules.load()


def allow_families(names):
    allowed = {getattr(socket, name) for name in names}
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
    for family in set(range(FAMILIES)) - allowed:
        rules.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.EQ, family))
    rules.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.GE, FAMILIES))
    rules.load()


def main(unit_path, command):
    unit = read_unit(unit_path)
    umask = service_setting(unit, "UMask")
    if umask:
        os.umask(int(umask, 8))
    families = service_setting(unit, "RestrictAddressFamilies")
    if families:
        if families.startswith("~"):
            raise SystemExit("confine.py: deny lists of families are not emulated")
        allow_families(families.split())
    if service_setting(unit, "MemoryDenyWriteExecute") == "yes":
        deny_write_execute()
    # Last, so that the filters above are loaded with every call still allowed.
    calls = service_setting(unit, "SystemCallFilter")
    if calls:
        if calls.startswith("~"):
            raise SystemExit("confine.py: deny lists of calls are not emulated")
        allow_only(expand(calls.split(), syscall_groups()))
    os.execv(command[0], command)


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[3:])
