#!/usr/bin/env bash
# The whole product on this machine: a simulated Mac with sample Outlook calendars, the fake Google
# service with a sample account, and tavrin-backend between them. Signs the account in through the
# real browser sign-in, creates a job, runs it, prints what happened and keeps serving until Ctrl-C.
# With a display ($DISPLAY or $WAYLAND_DISPLAY), the desktop app then takes over: it starts its own
# backend on the same data folder and port and shows the window and the menu-bar icon.
#
# usage: run-demo.sh BUILD_DIR DEMO_DIR [--new-outlook]
set -euo pipefail

BUILD_DIR=$(realpath "$1")
DEMO_DIR=$(realpath -m "$2")
CLIENT=legacy
[ "${3:-}" = "--new-outlook" ] && CLIENT=new

SIM_BIN="$BUILD_DIR/sim/bin"
BACKEND="$BUILD_DIR/Mirolet.app/Contents/MacOS/tavrin-backend"
APP="$BUILD_DIR/Mirolet.app/Contents/MacOS/tavrin"
ACCOUNT="demo.user@example.com"
GOOGLE_CALENDAR="outlook-copies@group.calendar.example"
PORT=${TAVRIN_PORT:-8765}
TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# The token never stands on a command line, where every local user reads it: the backend takes it
# from its environment, curl from a header file.
HEADERS="$DEMO_DIR/api-headers"
API="http://127.0.0.1:$PORT"

children=()
stop_children() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_children EXIT

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Waits up to 20 s for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + 20))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

api() {
  local method=$1 path=$2
  shift 2
  curl -sS --fail-with-body -X "$method" -H @"$HEADERS" \
    -H 'content-type: application/json' "$@" "$API$path"
}

rm -rf "$DEMO_DIR"
mkdir -p "$DEMO_DIR/assets" "$DEMO_DIR/data"
(umask 077 && printf 'x-tavrin-token: %s\n' "$TOKEN" >"$HEADERS")
"$SIM_BIN/make-sim-home" "$DEMO_DIR/home" --client "$CLIENT" >/dev/null

# The fake Google service prints its address as its first line.
"$SIM_BIN/fake-google" --port 0 >"$DEMO_DIR/fake-google.out" 2>"$DEMO_DIR/fake-google.err" &
children+=($!)
wait_for test -s "$DEMO_DIR/fake-google.out" || fail "the fake Google service did not start"
GOOGLE=$(head -n 1 "$DEMO_DIR/fake-google.out")
curl -sS --fail -X POST "$GOOGLE/_sim/accounts" -H 'content-type: application/json' -d "{
  \"email\": \"$ACCOUNT\",
  \"calendars\": [{\"id\": \"$ACCOUNT\", \"summary\": \"$ACCOUNT\", \"primary\": true},
                  {\"id\": \"$GOOGLE_CALENDAR\", \"summary\": \"Outlook copies\"}]}" >/dev/null
curl -sS --fail "$GOOGLE/_sim/credentials" >"$DEMO_DIR/assets/credentials.json"

# Runs a program on the simulated Mac, seen by the backend and by the desktop app alike. Only in
# the background: exec replaces the background shell, so that $! is the program itself.
on_simulated_mac() {
  HOME="$DEMO_DIR/home" PATH="$SIM_BIN:$PATH" BROWSER="$SIM_BIN/fake-browser" \
    TAVRIN_DATA_DIR="$DEMO_DIR/data" TAVRIN_ASSET_DIR="$DEMO_DIR/assets" \
    TAVRIN_GOOGLE_API_URL="$GOOGLE" TAVRIN_PORT="$PORT" exec "$@"
}

TAVRIN_API_TOKEN="$TOKEN" on_simulated_mac "$BACKEND" --port "$PORT" 2>"$DEMO_DIR/backend.err" &
BACKEND_PID=$!
children+=($BACKEND_PID)
wait_for curl -sf "$API/health" || fail "the backend did not start (see $DEMO_DIR/backend.err)"
echo "Backend on $API, Outlook client: $CLIENT, fake Google service on $GOOGLE"

echo "Signing in $ACCOUNT through the browser sign-in..."
curl -sS --fail -X POST "$GOOGLE/_sim/next-sign-in" -H 'content-type: application/json' \
  -d "{\"email\": \"$ACCOUNT\"}" >/dev/null
api POST /google/accounts/connect >/dev/null
connect_done() {
  api GET /google/accounts/connect/status | jq -e '.status == "complete" or .status == "error"'
}
wait_for connect_done || fail "the sign-in did not finish"
api GET /google/accounts/connect/status | jq -e '.status == "complete"' >/dev/null \
  || fail "sign-in failed: $(api GET /google/accounts/connect/status | jq -r .error)"

OUTLOOK_CALENDAR=$(api GET /outlook/calendars | jq -r 'max_by(.event_count) | .id')
echo "Outlook calendars:"
api GET /outlook/calendars | jq -r '.[] | "  \(.id)  \(.name) (\(.event_count) events, \(.account))"'

PAIR=$(api POST /sync-pairs -d "{
  \"name\": \"Demo job\", \"outlook_calendar_id\": $OUTLOOK_CALENDAR,
  \"google_calendar_id\": \"$GOOGLE_CALENDAR\", \"days_back\": 7, \"days_ahead\": 30,
  \"sync_interval\": 15, \"copy_attendees\": true}" | jq -r .id)
echo "Running job $PAIR (Outlook calendar $OUTLOOK_CALENDAR -> Google calendar \"Outlook copies\")..."
api POST "/sync-pairs/$PAIR/sync" | jq -r '"  \(.summary)", (.errors[] | "  error: \(.)")'

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # The desktop app starts its own backend with a token of its own, on the same data and port.
  kill "$BACKEND_PID"
  wait "$BACKEND_PID" 2>/dev/null || true
  cat <<GUIDE

The copies in Google:   curl -s '$GOOGLE/_sim/calendars/$GOOGLE_CALENDAR/events' | jq '.[].summary'
Change Outlook:         edit $DEMO_DIR/home/.macsim/state.json (classic) and run the job again

Starting the desktop app (its output: $DEMO_DIR/app.log); quit it from its menu-bar icon or Ctrl-C.
GUIDE
  # Chromium's sandbox cannot start as root.
  [ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
  on_simulated_mac "$APP" >"$DEMO_DIR/app.log" 2>&1 &
  children+=($!)
  wait "$!" || fail "the desktop app ended with an error (see $DEMO_DIR/app.log)"
  exit 0
fi

cat <<GUIDE

The copies in Google:   curl -s '$GOOGLE/_sim/calendars/$GOOGLE_CALENDAR/events' | jq '.[].summary'
The calendar view:      curl -s -H @'$HEADERS' $API/calendar/events | jq '.events[] | {subject, status}'
Run the job again:      curl -s -X POST -H @'$HEADERS' $API/sync-pairs/$PAIR/sync | jq .summary
The activity log:       curl -s -H @'$HEADERS' $API/logs | jq -r '.logs[]'
Change Outlook:         edit $DEMO_DIR/home/.macsim/state.json (classic) and run the job again
The interface in a browser (the development server on http://localhost:1420/):
  (cd ui && TAVRIN_PORT=$PORT TAVRIN_API_TOKEN=\$(cut -d' ' -f2 '$HEADERS') npm run dev)

There is no display, so the desktop app's window is not shown. To see it, run the demo on a
desktop, or on a virtual display and take a picture of it from another shell:
  xvfb-run -n 99 -s '-screen 0 1600x1000x24' ./dev demo
  DISPLAY=:99 import -window root demo.png

Serving until Ctrl-C.
GUIDE
wait
