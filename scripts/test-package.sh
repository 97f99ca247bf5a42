#!/usr/bin/env bash
# Checks a built .deb the way a user gets it: lintian must report no error;
# then the package is installed with apt-get into a clean Debian 12 root made
# by debootstrap (apt pulls the libraries it depends on), and the installed
# client, manual page and completions are tried there. When debootstrap
# cannot reach a mirror, the package is installed on this machine instead
# (dpkg -i, then apt-get -f install), and the output says so.
#   scripts/test-package.sh build/package/quorvantis_<version>_amd64.deb
set -euo pipefail
deb=$(realpath "$1")
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# debootstrap, chroot and dpkg need root.
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"

echo "== lintian $deb"
# Errors fail (lintian's default); warnings are shown.
lintian --tag-display-limit 0 "$deb"

root=$(mktemp -d /tmp/qv-package-root.XXXXXX)
# A root of the system: readable by the unprivileged users apt and man-db use.
chmod 755 "$root"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

run_in() { chroot "$root" "$@"; }
if debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1; then
  rm -f "$root.log"
  echo "== installing into a clean Debian 12 root (debootstrap, $mirror)"
  mount -t proc proc "$root/proc"
  cp "$deb" "$root/tmp/"
  export DEBIAN_FRONTEND=noninteractive
  run_in apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" man-db bash-completion
else
  echo "== debootstrap could not build a root (log: $root.log); installing on this machine" \
       "with dpkg -i and apt-get -f install"
  rm -rf --one-file-system "$root"
  root=/
  run_in() { "$@"; }
  dpkg -i "$deb" || true
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y -q
fi

echo "== the installed client"
run_in dpkg -s quorvantis | grep -E '^(Version|Depends):'
run_in /usr/bin/quorvantis --version | grep -qx 'quorvantis-client [^ ]*' 
about=$(run_in /usr/bin/quorvantis about --json)
QV_ABOUT="$about" python3 - <<'PY'
import json, os
about = json.loads(os.environ["QV_ABOUT"])
for key in ("version", "commit", "build_date", "os", "arch", "tls", "quic", "dtls"):
    assert about.get(key), (key, about)
assert about["os"] == "linux", about
assert set(about["libraries"]) >= {"openssl", "gnutls", "ngtcp2", "curl", "libsodium"}, about
print("about --json:", json.dumps(about))
PY

echo "== the installed manual page"
page=$(run_in env MANWIDTH=80 man -l /usr/share/man/man1/quorvantis.1.gz 2>"$root/tmp/man.err" || true)
if [ -s "$root/tmp/man.err" ]; then cat "$root/tmp/man.err" >&2; exit 1; fi
grep -q 'quorvantis - publish a local service' <<<"$page"
grep -q -- '-dp, --dp string' <<<"$page"

echo "== the installed completions"
run_in bash -c 'source /usr/share/bash-completion/bash_completion
  complete -p quorvantis >/dev/null 2>&1 || _completion_loader quorvantis
  complete -p quorvantis
  COMP_WORDS=(quorvantis --dp ""); COMP_CWORD=2; _quorvantis
  [ "${COMPREPLY[*]}" = "ws quic dtls" ] || { echo "bash: --dp gives ${COMPREPLY[*]}"; exit 1; }'
for f in /usr/share/zsh/vendor-completions/_quorvantis \
         /usr/share/fish/vendor_completions.d/quorvantis.fish; do
  run_in test -s "$f"
done
echo "== package OK"
