#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the job-server, session and log tests under ThreadSanitizer (the I/O thread
# meets the tests' own threads there, as it meets the GUI thread in the
# program, and the log's threads meet its writer).
# Each build has its own directory, is built at -O1 and builds only the test
# programs and what they link.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh
jobs="${VARNEL_JOBS:-2}"
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$(werror_option)"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
  "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all")

# The build targets behind the tests ctest knows in build dir $1: the
# GoogleTest programs, and every program of the build that a test command names.
test_programs() {
  local dir=$1 name
  {
    find "$dir" -name CTestTestfile.cmake -print0 |
      xargs -0 sed -nE 's#.*include\("[^"]*/([A-Za-z0-9_.-]+)\[1\]_include\.cmake"\).*#\1#p'
    find "$dir" -name CTestTestfile.cmake -print0 | xargs -0 grep -h '^add_test' |
      grep -oE "\"$(realpath "$dir")/[^\"]+\"" | tr -d '"' | xargs -r -n1 basename
  } | sort -u | while read -r name; do
    ninja -C "$dir" -t query "$name" >/dev/null 2>&1 && echo "$name"
  done
}

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan "${flags[@]}" -DVARNEL_SANITIZE=address,undefined >/dev/null
mapfile -t programs < <(test_programs build-asan)
if ((${#programs[@]})); then
  build build-asan -j "$jobs" --target "${programs[@]}"
else
  build build-asan -j "$jobs"
fi
failed=0
ctest --test-dir build-asan --output-on-failure || failed=1

echo "== ThreadSanitizer"
cmake -S . -B build-tsan "${flags[@]}" -DVARNEL_SANITIZE=thread >/dev/null
mapfile -t all < <(test_programs build-tsan)
threaded=()
for p in queue_test server_test session_test hostile_test hostile_fd_test log_stream_test; do
  for q in "${all[@]}"; do [ "$p" = "$q" ] && threaded+=("$p"); done
done
build build-tsan -j "$jobs" --target "${threaded[@]}"
for p in "${threaded[@]}"; do
  echo "-- $p"
  "build-tsan/tests/$p" || failed=1
done
exit "$failed"
