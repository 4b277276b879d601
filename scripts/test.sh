#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit,
# session and window tests, then each further stage whose script exists
# (the Windows program under Wine, sanitizer builds, fuzzing, the small
# benchmark, the packages).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The tests are asked for here, as scripts/run.sh leaves them out of build/.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error
for stage in scripts/test-windows.sh scripts/test-arm64.sh scripts/test-sanitizers.sh scripts/test-fuzz.sh scripts/test-bench.sh scripts/test-packages.sh; do
  if [ -f "$stage" ]; then
    echo "== $stage"
    bash "$stage"
  fi
done
