#!/usr/bin/env bash
# The main job, end to end on this machine: start the development relay and a
# small local web service, then publish the service with quorvantis. The
# client prints the public URL; open it with curl from another terminal.
# Ctrl+C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$BUILD_DIR/quorvantis"
RELAY=devrelay/bin/devrelay
WEB_PORT=${WEB_PORT:-3000}
workdir=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

if [ ! -x "$CLIENT" ] || [ ! -x "$RELAY" ]; then
  echo "build first: make build relay" >&2
  exit 1
fi

# The relay serves its API on http://127.0.0.1:8080, the client's development default.
"$RELAY" >"$workdir/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  curl -s -o /dev/null http://127.0.0.1:8080/auth/me && break
  sleep 0.1
done
if ! curl -s -o /dev/null http://127.0.0.1:8080/auth/me; then
  echo "the development relay did not start (is port 8080 in use?):" >&2
  cat "$workdir/relay.log" >&2
  exit 1
fi

mkdir -p "$workdir/site"
cat >"$workdir/site/index.html" <<'HTML'
<!doctype html><title>quorvantis demo</title><h1>Hello through the tunnel</h1>
HTML
python3 -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory "$workdir/site" \
  >"$workdir/web.log" 2>&1 &
pids+=($!)
# The client checks the backend as soon as it serves: start it once the page answers.
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$WEB_PORT/" && break
  sleep 0.1
done

echo "Local web service on http://127.0.0.1:$WEB_PORT; publishing it:"
echo "  $CLIENT http $WEB_PORT"
echo "Open the public URL it prints, e.g.: curl <public URL>"
echo
"$CLIENT" http "$WEB_PORT" &
pids+=($!)
wait "${pids[-1]}"
