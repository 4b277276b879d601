#!/usr/bin/env bash
# The benchmark in its small form (2,000 devices, short rounds), so that it
# keeps working: it fails only when a request went unanswered or something
# was lost; the figures are printed, never judged.
#
# BUILD_DIR (default build) must hold the built bench targets; BENCH_TARGET
# (default headless) picks the server under test, see bench/run.sh. The
# floor (the minimal Asio server in the program's place) runs after it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh
dir=${BUILD_DIR:-build}
build "$dir" --target varnel_loadgen varnel_baseline varnel_bench_server varnel_minimal_accept
timeout 600 bash bench/run.sh --build "$dir" --target "${BENCH_TARGET:-headless}" --small
exec timeout 300 bash bench/run.sh --build "$dir" --target floor --small
