#!/usr/bin/env bash
# Builds the development relay offline from Debian's Go packages (GOPATH mode,
# no module downloads).
set -euo pipefail
cd "$(dirname "$0")/../devrelay"
mkdir -p bin
export GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="${GOCACHE:-/tmp/quorvantis-gocache}"
unset GOFLAGS
go build -o bin/devrelay .
