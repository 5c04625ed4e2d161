#!/bin/sh
# Renders the main window (its log and its sessions tab with a download under way), the
# administration window and the settings dialog offscreen into docs/*.png, with a few
# example users. Needs a build in build/.
set -e
cd "$(dirname "$0")/.."
cmake --build build --target screenshots -j8
mkdir -p docs
LC_ALL=${SCREENSHOT_LOCALE:-de_DE.UTF-8} build/app/screenshots docs
echo "written: docs/main-window.png docs/sessions.png docs/admin-window.png docs/settings-dialog.png"
