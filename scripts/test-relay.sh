#!/usr/bin/env bash
# Runs the development relay's own tests offline, with Debian's Go packages
# (GOPATH mode, no module downloads), as build-relay.sh builds it.
set -euo pipefail
cd "$(dirname "$0")/../devrelay"
export GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="${GOCACHE:-/tmp/quorvantis-gocache}"
unset GOFLAGS
go test -count=1 .
