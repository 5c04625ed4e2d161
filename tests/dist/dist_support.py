"""What the dist tests share: the files an install holds, installing a build, making the .deb,
and reading a systemd unit the way systemd reads the few settings the tests look at."""
import os
import subprocess
import sys

WAIT = 15  # seconds: the bound of every wait for the program
SKIPPED = 77

# Below the prefix, every file an install holds, and nothing else.
INSTALLED = {
    "bin/ftpserv": 0o755,
    "share/applications/ftpserv.desktop": 0o644,
    "share/icons/hicolor/scalable/apps/ftpserv.svg": 0o644,
    "share/man/man1/ftpserv.1.gz": 0o644,
    "lib/systemd/system/ftpserv.service": 0o644,
}
UNIT = "lib/systemd/system/ftpserv.service"


def run(command, timeout=120, **options):
    """Runs a command to its end, its output as text; fails the caller's test on a time-out."""
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)


def install(cmake, build, prefix, destdir=None):
    """cmake --install of the build for prefix, below destdir when given; returns the folder
    that stands for the prefix."""
    env = dict(os.environ, DESTDIR=destdir) if destdir else os.environ
    done = run([cmake, "--install", build, "--prefix", prefix], env=env)
    if done.returncode != 0:
        raise AssertionError(f"cmake --install failed: {done.stdout}{done.stderr}")
    return destdir + prefix if destdir else prefix


def installed_files(top):
    """The files below top, as paths relative to it."""
    return {os.path.relpath(os.path.join(folder, name), top)
            for folder, _, names in os.walk(top) for name in names}


def make_package(cpack, build, folder):
    """The .deb named by FTPSERV_DEB (tools/test-all.sh makes it from a Release build), or one
    made here by cpack from the build under test."""
    given = os.environ.get("FTPSERV_DEB")
    if given:
        return os.path.abspath(given)
    done = run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                "-B", folder], timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"cpack failed: {done.stdout}{done.stderr}")
    debs = [name for name in os.listdir(folder) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs} in {folder}")
    return os.path.join(folder, debs[0])


def read_unit(path):
    """The settings of a unit file as {section: {key: [values]}}: a key may come more than once
    (Environment=), comments and empty lines are left out."""
    sections, current = {}, None
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
            else:
                key, _, value = line.partition("=")
                current.setdefault(key.strip(), []).append(value.strip())
    return sections


def service_setting(unit, key, default=None):
    """The last value of a key in [Service], as systemd takes the last assignment."""
    values = unit["Service"].get(key)
    return values[-1] if values else default


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)
