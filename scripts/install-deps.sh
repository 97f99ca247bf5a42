#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# development relay need. Safe to run again: apt-get skips what is present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config clang-format
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev libyaml-cpp-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  golang-go golang-github-gorilla-websocket-dev golang-github-xtaci-smux-dev
  golang-github-lucas-clemente-quic-go-dev golang-github-pion-dtls.v2-dev
  clang-14 libclang-rt-14-dev clang-tidy-16 clang-tools-16
  curl python3 procps ccache
  systemd nftables iproute2
  zlib1g-dev libbrotli-dev
  chromium chromium-driver python3-selenium wrk
  dpkg-dev lintian debootstrap man-db groff-base bash-completion zsh fish
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
