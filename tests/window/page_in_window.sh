#!/usr/bin/env bash
# Runs the tests that drive the page inside the program's window through
# WebKitWebDriver; called under Xvfb by run.sh.
set -uo pipefail
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null' EXIT
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
node --test tests/window/page_in_window.test.js && first=0 || first=$?
node --test tests/window/close_with_jobs.test.js tests/window/close_with_service_join.test.js && second=0 || second=$?
# A private session bus, where the test's stand-in is the notification service.
dbus-run-session -- node --test tests/window/notify_when_done.test.js && third=0 || third=$?
exit $((first || second || third))
