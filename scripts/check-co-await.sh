#!/usr/bin/env bash
# The one place of a rule for coroutines: a co_await is never an operand of
# &&, || or ?:. g++ 12 miscompiles co_await inside short-circuit and
# conditional operators, so the result goes into a named local first:
#     auto ready = co_await wait();
#     if (ready && more) ...
# (co_await (a || b) over two awaitables, Asio's awaitable operators, awaits
# one operator call and is fine.) This script fails on every such co_await in
# src/ and tests/, with the compile database of BUILD_DIR (default build);
# `make tidy` runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
QUERY=${CLANG_QUERY:-clang-query-16}
if ! command -v "$QUERY" >/dev/null; then
  echo "check-co-await: $QUERY not found (apt-get install clang-tools-16)" >&2
  exit 1
fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  # The fuzz targets build with clang only, which has no such fault.
  mapfile -t files < <(find src tests -name '*.cpp' -not -path 'tests/fuzz/*' | sort)
fi
matchers=$(mktemp)
trap 'rm -f "$matchers"' EXIT
cat >"$matchers" <<'QUERY'
set output diag
set bind-root false
match binaryOperator(isExpansionInMainFile(), hasAnyOperatorName("&&", "||"), hasDescendant(coawaitExpr())).bind("co_await_in_and_or")
match conditionalOperator(isExpansionInMainFile(), hasDescendant(coawaitExpr())).bind("co_await_in_conditional")
QUERY
# One clang-query per file; a match is a note of the file. A file that does
# not parse fails the check (it would hide its matches; clang-query itself
# exits 0 then).
found=$(mktemp)
trap 'rm -f "$matchers" "$found"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n1 -P "${TIDY_JOBS:-$(nproc)}" "$QUERY" -p "$BUILD_DIR" -f "$matchers" \
    --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    >"$found" 2>&1
if grep -qE '(^|: )(fatal )?error:' "$found"; then
  grep -E '(^|: )(fatal )?error:' "$found" >&2
  echo "check-co-await: clang-query could not read every file" >&2
  exit 1
fi
if grep -qE ': note: "co_await_in_[a-z_]+" binds here' "$found"; then
  echo "co_await inside &&, || or ?: (see scripts/check-co-await.sh):" >&2
  grep -E ': note: "co_await_in_[a-z_]+" binds here' "$found" | sort -u >&2
  exit 1
fi
