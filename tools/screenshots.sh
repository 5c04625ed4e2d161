#!/bin/sh
# Renders the main window and the administration window offscreen into docs/main-window.png
# and docs/admin-window.png, with a few example users. Needs a build in build/.
set -e
cd "$(dirname "$0")/.."
cmake --build build --target screenshots -j8
mkdir -p docs
LC_ALL=${SCREENSHOT_LOCALE:-de_DE.UTF-8} build/app/screenshots docs
echo "written: docs/main-window.png docs/admin-window.png"
