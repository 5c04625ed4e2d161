#!/bin/sh
# Installs what building, running and testing need on Debian 12. Run as root (or with sudo).
set -e
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    cmake make g++ qt6-base-dev libgtest-dev python3 ca-certificates \
    curl wget lftp ncftp rclone tnftp gvfs gvfs-backends libglib2.0-bin dbus-daemon \
    clang libclang-rt-14-dev \
    dpkg-dev desktop-file-utils groff-base man-db systemd debootstrap python3-seccomp >/dev/null
