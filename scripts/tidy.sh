#!/usr/bin/env bash
# Naming and unused-code checks (.clang-tidy) over src/, with the compile
# database of BUILD_DIR (default build). Needs clang-tidy 16 (Debian 12:
# apt-get install clang-tidy-16): clang-tidy 14 cannot parse the project's
# coroutines and std::expected.
#
# clang 16 knows C++23 as c++2b, and implements the conditionally trivial
# destructors that libstdc++'s <expected> needs without announcing them in
# __cpp_concepts: the flags below say both.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
TIDY=${CLANG_TIDY:-clang-tidy-16}
if ! command -v "$TIDY" >/dev/null; then
  echo "tidy: $TIDY not found (apt-get install clang-tidy-16)" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(find src -name '*.cpp' | sort)
fi
# One clang-tidy per file, TIDY_JOBS (default: the core count) at a time.
printf '%s\0' "${files[@]}" |
  xargs -0 -n1 -P "${TIDY_JOBS:-$(nproc)}" "$TIDY" -p "$BUILD_DIR" --quiet \
    --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    --header-filter="$(pwd)/src/.*"
