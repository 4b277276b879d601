#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#
#   bash scripts/test.sh           the whole suite, what CI runs: the format
#                                  check, the unit, session and window tests,
#                                  then each further stage whose script exists
#                                  (the Windows program under Wine, sanitizer
#                                  builds, fuzzing, the small benchmark, the
#                                  packages)
#   bash scripts/test.sh --quick   the format check, then only the unit tests
#                                  (the target unit_tests, the ctest label
#                                  unit): a few minutes, for before a commit
#
# With CI=true (as .ci/run sets it) every build treats compiler warnings as
# errors (-DVARNEL_WERROR=ON, scripts/build-lib.sh); otherwise they only warn.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *)
    echo "usage: bash scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh
if [ "${CI:-}" = true ]; then
  echo "== CI=true: compiler warnings are errors in every build (-DVARNEL_WERROR=ON)"
fi
echo "== scripts/check-format.sh"
bash scripts/check-format.sh
# The tests are asked for here, as scripts/run.sh leaves them out of build/.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$(werror_option)"

if ((quick)); then
  build build --target unit_tests
  ctest --test-dir build --output-on-failure --no-tests=error -L unit
  echo "test.sh --quick: the format check and the unit tests passed"
  exit 0
fi

build build
ctest --test-dir build --output-on-failure --no-tests=error
for stage in scripts/test-windows.sh scripts/test-arm64.sh scripts/test-sanitizers.sh scripts/test-fuzz.sh scripts/test-bench.sh scripts/test-packages.sh; do
  if [ -f "$stage" ]; then
    echo "== $stage"
    bash "$stage"
  fi
done
