#!/usr/bin/env bash
# The window under Xvfb with a window manager: title, size, minimum size, the
# page shown (screenshot kept in artifacts/), a second start handing over its
# arguments, and a clean exit when the window closes; then the window program
# under a comma-decimal locale; then the page inside the window, driven through
# WebKitWebDriver: sign-in, parse, download and playback.
set -euo pipefail
cd "$(dirname "$0")/../.."
xvfb-run -a -s "-screen 0 1600x1200x24" bash tests/window/window_test.sh && first=0 || first=$?
xvfb-run -a -s "-screen 0 1600x1200x24" bash tests/window/comma_locale_test.sh && second=0 || second=$?
xvfb-run -a -s "-screen 0 1600x1200x24" bash tests/window/page_in_window.sh && third=0 || third=$?
exit $((first || second || third))
