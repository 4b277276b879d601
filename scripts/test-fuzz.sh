#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for about a minute,
# starting from the seed corpus in fuzz/corpus. New inputs go to a scratch
# corpus, so the seeds in the repository stay as they are; an input that
# crashes a target is kept in build-fuzz/artifacts and fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh
jobs="${VARNEL_JOBS:-2}"
seconds="${VARNEL_FUZZ_SECONDS:-60}"

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DBUILD_TESTING=OFF -DVARNEL_FUZZ=ON "$(werror_option)" >/dev/null
build build-fuzz -j "$jobs" --target request_fuzz session_fuzz

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/artifacts
failed=0
for target in request session; do
  scratch=$(mktemp -d)
  log="build-fuzz/artifacts/${target}.log"
  echo "-- ${target}_fuzz for ${seconds}s"
  status=0
  build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -dict=fuzz/stratum.dict -artifact_prefix="build-fuzz/artifacts/${target}-" \
    "$scratch" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "${target}_fuzz failed ($status):"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
