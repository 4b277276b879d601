#!/usr/bin/env bash
# Runs every bench scenario against a server under test and the baseline.
#
#   bench/run.sh [--build DIR] [--target program|headless|windows|floor] [--small]
#                [--out DIR] [--server-log FILE] [--only SCENARIO]
#                [--cpus LIST] [--load-cpus LIST] [--load-procs N]
#                [--baseline-bin FILE]
#
#   --build DIR     build directory holding varnel and bench/ (default: build)
#   --target        program: the real program DIR/varnel under Xvfb, on the
#                   coin ports 9000..9003 (the default when it is built);
#                   headless: bench/varnel_bench_server on 19000..19003;
#                   windows: WINDIR/varnel.exe under Wine on 9000..9003, the
#                   scenarios that say something there (capacity, throughput,
#                   churn, pinned, drip: the server alone, no baseline; small
#                   sizes). Wine is not Windows: every socket call goes
#                   through its wineserver, so these figures are Wine's.
#                   floor: bench/varnel_minimal_accept --answer-lines on
#                   19000..19003 in the program's place, the baseline's
#                   answers on Asio's event loop and coroutines: what Asio
#                   itself costs beyond the bare baseline, the least any Asio
#                   server spends on this work (capacity, throughput and
#                   churn; the other scenarios measure what it does not have)
#   --windows-build WINDIR  the cross-build holding varnel.exe (default
#                   build-windows, see scripts/build-windows.sh); its Wine
#                   prefix is WINDIR/wineprefix, made when missing
#   --small         the form CI runs: 2,000 devices, short rounds
#   --out DIR       where the figures and logs go (default: a new /tmp dir)
#   --server-log F  the server's standard error (default: OUT/server.log)
#   --only S        runs only the scenario S (idle, capacity, storm, throughput,
#                   churn, pinned, drip, saturation or waves), or those of a
#                   comma-separated list, for a measurement of a few figures
#   --server-args A further arguments of the headless server (with --target
#                   headless), e.g. "--workers 1000"
#   --cpus LIST     runs the servers (the one under test, the baseline, the
#                   small pool) and Xvfb on these processors only (taskset -c
#                   LIST, e.g. 0,1): the figures of a smaller machine on a
#                   larger one. Also --server-cpus.
#   --load-cpus L   the load generator's processors (default: with --cpus,
#                   those this script may use that --cpus does not name; each
#                   load process is pinned to one of them)
#   --load-procs N  load processes per phase (default 2), each with 1/N of
#                   the connections from source addresses of its own
#   --baseline-bin F  another baseline server program (same arguments), e.g.
#                   an older one, for a comparison
#
# The servers and Xvfb are started here and ended on exit, by their pids.
# Exit status: 0 when every scenario answered every request and lost nothing.
set -uo pipefail
cd "$(dirname "$0")/.."

build=build target="" small=0 out="" serverLog="" only="" serverArgs="" cpus="" loadCpus=""
loadProcs=2 baselineBin="" winBuild=build-windows
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --small) small=1; shift ;;
    --out) out=$2; shift 2 ;;
    --server-log) serverLog=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --server-args) serverArgs=$2; shift 2 ;;
    --cpus | --server-cpus) cpus=$2; shift 2 ;;
    --load-cpus) loadCpus=$2; shift 2 ;;
    --load-procs) loadProcs=$2; shift 2 ;;
    --baseline-bin) baselineBin=$2; shift 2 ;;
    --windows-build) winBuild=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$target" ] || { [ -x "$build/varnel" ] && target=program || target=headless; }
[ -n "$out" ] || out=$(mktemp -d /tmp/varnel-bench.XXXXXX)
mkdir -p "$out"
[ -n "$serverLog" ] || serverLog="$out/server.log"
bin="$build/bench"
for b in varnel_loadgen varnel_baseline varnel_bench_server varnel_minimal_accept; do
  [ -x "$bin/$b" ] || { echo "missing $bin/$b: build the bench first" >&2; exit 2; }
done
[ -n "$baselineBin" ] || baselineBin=$bin/varnel_baseline

# Every process holds one descriptor per device: take the hard limit.
# (For 30000 devices the hard limit must be above 30100: as root,
# `ulimit -Hn 65536` in this shell, or LimitNOFILE= / limits.conf.)
ulimit -n "$(ulimit -Hn)"

# The processors in a taskset list such as 0-2,5 (one a line).
expand() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# Every server this script starts goes through `on`, the load generator
# through `onLoad`: with --cpus and no --load-cpus, the load takes the
# processors this script may use that the servers do not.
if [ -n "$cpus" ] && [ -z "$loadCpus" ]; then
  loadCpus=$(comm -23 <(expand "$(taskset -pc $$ | sed 's/.*: //')" | sort) \
    <(expand "$cpus" | sort) | sort -n | paste -sd,)
  [ -n "$loadCpus" ] || { echo "no processor left for the load beside $cpus: give --load-cpus" >&2; exit 2; }
fi
on=() onLoad=() pin=0
[ -z "$cpus" ] || on=(taskset -c "$cpus")
[ -z "$loadCpus" ] || { onLoad=(taskset -c "$loadCpus"); pin=1; }
loadArgs=(--procs "$loadProcs" --pin $pin)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # Every Wine process of this run's own prefix.
  [ "$target" != windows ] || wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Waits until something listens on TCP port $1 (at most 20 s).
waitListen() {
  for _ in $(seq 200); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

portFree() { ! ss -Hltn "sport = :$1" | grep -q .; }

# The baseline and the small-pool server never collide with a running program.
basePorts=19100 satPorts=19200 headPorts=19000
for p in $basePorts $satPorts $headPorts; do
  for i in 0 1 2 3; do portFree $((p + i)) || { echo "port $((p + i)) is taken" >&2; exit 2; }; done
done

"${on[@]}" "$baselineBin" --port-base $basePorts >"$out/baseline.log" 2>&1 &
basePid=$!; pids+=("$basePid")

if [ "$target" = program ] || [ "$target" = windows ]; then
  for i in 0 1 2 3; do portFree $((9000 + i)) || { echo "port $((9000 + i)) is taken" >&2; exit 2; }; done
  # Xvfb picks a free display itself (-displayfd), taken atomically by its
  # lock file, so a run never shares one with another that started with it.
  number=$out/xvfb.display
  "${on[@]}" Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$number" >"$out/xvfb.log" 2>&1 &
  pids+=("$!")
  display=""
  for _ in $(seq 100); do
    [ -s "$number" ] && { display=":$(tr -dc 0-9 <"$number")"; break; }
    sleep 0.1
  done
  [ "$display" != ":" ] && [ -n "$display" ] || { echo "no X display could be started" >&2; exit 2; }
  if [ "$target" = program ]; then
    DISPLAY=$display "${on[@]}" "$build/varnel" 2>"$serverLog" &
    serverPid=$!; pids+=("$serverPid")
  else
    exe=$winBuild/varnel.exe
    [ -f "$exe" ] || { echo "missing $exe: bash scripts/build-windows.sh $winBuild" >&2; exit 2; }
    export WINEPREFIX WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
    WINEPREFIX=$(cd "$winBuild" && pwd)/wineprefix
    if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
      echo "making the Wine prefix $WINEPREFIX" >&2
      DISPLAY=$display bash scripts/wine-prefix.sh || { echo "could not make the Wine prefix" >&2; exit 2; }
    fi
    DISPLAY=$display "${on[@]}" wine "$exe" 2>"$serverLog" &
    serverPid=$!; pids+=("$serverPid")
  fi
  ports=9000
elif [ "$target" = floor ]; then
  "${on[@]}" "$bin/varnel_minimal_accept" --answer-lines --port-base $headPorts 2>"$serverLog" >/dev/null &
  serverPid=$!; pids+=("$serverPid")
  ports=$headPorts
else
  "${on[@]}" "$bin/varnel_bench_server" --port-base $headPorts $serverArgs 2>"$serverLog" >/dev/null &
  serverPid=$!; pids+=("$serverPid")
  ports=$headPorts
fi
"${on[@]}" "$bin/varnel_bench_server" --workers 100 --port-base $satPorts 2>"$out/saturation.log" >/dev/null &
satPid=$!; pids+=("$satPid")
for p in $((ports + 3)) $((basePorts + 3)) $((satPorts + 3)); do waitListen $p || exit 1; done
sleep 2  # the pool's 30000 workers start before the listeners; let the process settle

if ((small)); then
  devices=2000 hold=31 tpSeconds=2 rounds=1 churnSeconds=2 stormConns=2000 stormRounds=1
  watch=5 pinnedConns=200 pinnedHold=1 pinnedAfter=1,3 dripConns=200 dripPeriod=2 dripSeconds=4
else
  devices=19500 hold=70 tpSeconds=10 rounds=3 churnSeconds=10 stormConns=20000 stormRounds=2
  watch=60 pinnedConns=15000 pinnedHold=5 pinnedAfter=5,30 dripConns=10000 dripPeriod=25
  dripSeconds=60
fi
established=4  # devices served throughout the burst and the storm, one per coin
# The floor pushes no jobs: a hold shorter than the first job's 30 s expects
# none.
[ "$target" != floor ] || hold=5
if [ "$target" = windows ]; then
  # Sizes Wine finishes in minutes (it took about 280 connects/s at 10,000).
  devices=2000 hold=41 tpSeconds=5 rounds=1 churnSeconds=5 pinnedConns=200 pinnedHold=2
  pinnedAfter=5,30 dripConns=500 dripPeriod=25 dripSeconds=50
  ((small)) && { tpSeconds=2 churnSeconds=2 pinnedAfter=1,3 dripPeriod=2 dripSeconds=4; }
fi

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')   host: $(nproc --all) processors, $(uname -r)"
  echo "servers on processors ${cpus:-any}; load on ${loadCpus:-any}, $loadProcs load process(es)${loadCpus:+, each pinned to one}"
  echo "baseline: $baselineBin"
  echo "target: $target (pid $serverPid), server stderr: $serverLog"
  if [ "$target" = windows ]; then
    echo "WINE IS NOT WINDOWS: varnel.exe runs under $(wine --version 2>/dev/null) on Linux, where"
    echo "every accept, read and write goes through Wine's wineserver process. These figures"
    echo "are Wine's relaying as much as the program's: they show that it works and what is lost,"
    echo "never what it costs on Windows (that needs a Windows machine, the load from a Linux one)."
    echo "The server's /proc figures are those of the varnel.exe process alone, without wineserver."
  fi
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/figures.txt"

status=0
# Whether scenario $1 is to run (--only).
wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }
run() {
  local name=$1; shift
  wanted "${name%% *}" || return 0
  echo "== $name" | tee -a "$out/figures.txt"
  "${onLoad[@]}" "$bin/varnel_loadgen" "$@" "${loadArgs[@]}" | tee -a "$out/figures.txt"
  local rc=${PIPESTATUS[0]}
  ((rc == 0)) || { echo "$name: FAILED (exit $rc)" | tee -a "$out/figures.txt"; status=1; }
}

all="$ports,$((ports + 1)),$((ports + 2)),$((ports + 3))"
baseAll="$basePorts,$((basePorts + 1)),$((basePorts + 2)),$((basePorts + 3))"

# Whether scenario $1 is left out for this target, saying so when it was asked
# for: under Wine those that need a large load or a second server; for the
# floor those that measure what it does not have (a pool, a line bound).
skips() {
  local why
  case "$target:$1" in
    windows:idle | windows:storm | windows:saturation | windows:waves) why="under Wine" ;;
    floor:idle | floor:storm | floor:pinned | floor:drip | floor:saturation | floor:waves) why="for the floor" ;;
    *) return 1 ;;
  esac
  ! wanted "$1" || echo "== $1: not run $why" | tee -a "$out/figures.txt"
}

# The idle workers' memory: a fresh headless server with 30000 workers
# against the fresh small pool's 100, before any load.
if wanted idle && ! skips idle; then
  idlePorts=19300
  "${on[@]}" "$bin/varnel_bench_server" --workers 30000 --port-base $idlePorts >/dev/null 2>"$out/idle.log" &
  idlePid=$!; pids+=("$idlePid")
  waitListen $((idlePorts + 3)) && sleep 2
  rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
  big=$(rss $idlePid) small100=$(rss $satPid)
  kill $idlePid; wait $idlePid 2>/dev/null
  {
    echo "== idle"
    echo "RESULT scenario=idle workers=30000 rss_kib=$big rss_100_workers_kib=$small100 idle_workers_kib=$((big - small100))"
    echo "idle: headless, 30000 workers $big KiB, 100 workers $small100 KiB: $(awk -v d=$((big - small100)) 'BEGIN { printf "%.1f", d / 1024 }') MiB for 29,900 idle workers"
  } | tee -a "$out/figures.txt"
fi

# Under Wine: the server alone, the baseline's figures say nothing about Wine.
withBase=(--baseline-ports "$baseAll" --baseline-pid $basePid)
[ "$target" != windows ] || withBase=()
run capacity capacity --ports "$all" --devices $devices --hold $hold --server-pid $serverPid \
  --established $established "${withBase[@]}"
skips storm || run storm storm --ports "$all" --baseline-ports "$baseAll" --connections $stormConns \
  --established $established --rounds $stormRounds --server-pid $serverPid --baseline-pid $basePid
# Pipelined (16 submits in flight on each connection) and one at a time.
for depth in 16 1; do
  for coin in ltc:1 btc:0; do
    name=${coin%%:*} off=${coin##*:}
    base=(--baseline-port $((basePorts + off)) --baseline-pid $basePid)
    [ "$target" != windows ] || base=()
    run "throughput $name depth $depth" throughput --port $((ports + off)) "${base[@]}" \
      --conns 100 --depth $depth --seconds $tpSeconds --rounds $rounds --label "$name-d$depth" \
      --server-pid $serverPid
  done
done
for coin in ltc:1 btc:0; do
  name=${coin%%:*} off=${coin##*:}
  base=(--baseline-port $((basePorts + off)) --baseline-pid $basePid)
  [ "$target" != windows ] || base=()
  run "churn $name" churn --port $((ports + off)) "${base[@]}" --parallel 64 \
    --seconds $churnSeconds --rounds $rounds --label "$name" --server-pid $serverPid
done
skips pinned || run pinned pinned --ports "$all" --connections $pinnedConns --bytes 60000 --hold $pinnedHold \
  --after $pinnedAfter --established $established --server-pid $serverPid "${withBase[@]}"
skips drip || run drip drip --ports "$all" --connections $dripConns --period-s $dripPeriod \
  --seconds $dripSeconds --established $established --server-pid $serverPid "${withBase[@]}"
skips saturation || run saturation saturation --port $((satPorts + 1)) --workers 100 --devices 150 --server-pid $satPid
# Last: five waves of devices that connect and leave, and whether memory comes back.
skips waves || run waves waves --ports "$all" --devices $devices --waves 5 --watch $watch --server-pid $serverPid

{
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "server log: $(wc -c <"$serverLog") bytes"
} | tee -a "$out/figures.txt"
grep '^RESULT' "$out/figures.txt" >"$out/results.txt"
echo "figures in $out/figures.txt"
exit $status
