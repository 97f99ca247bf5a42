#!/usr/bin/env bash
# The Windows release zip from a Windows build folder:
#   <build>/package/quorvantis-<version>-windows-x86_64.zip
# holding quorvantis.exe, README.md and WINDOWS.txt (the agent file's place,
# trusting a CA, completion), all in one folder of the archive.
set -euo pipefail
build=$(realpath "${1:-build-win}")
src=$(realpath "$(dirname "$0")/..")
exe=$build/quorvantis.exe
[ -f "$exe" ] || { echo "package-windows: no $exe (make windows first)" >&2; exit 1; }

version=$(sed -n 's/^QV_VERSION:STRING=//p' "$build/CMakeCache.txt")
commit=$(git -C "$src" log -1 --format=%cd.%h --abbrev=12 --date=format:%Y%m%d 2>/dev/null || true)
name=quorvantis-${version}${commit:++git$commit}-windows-x86_64

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
cp "$exe" "$stage/$name/"
cp "$src/README.md" "$src/packaging/WINDOWS.txt" "$stage/$name/"
mkdir -p "$build/package"
rm -f "$build"/package/quorvantis-*-windows-x86_64.zip
(cd "$stage" && cmake -E tar cf "$build/package/$name.zip" --format=zip "$name")
echo "$build/package/$name.zip"
