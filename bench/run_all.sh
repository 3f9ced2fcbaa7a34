#!/bin/sh
# Runs every benchmark in turn and keeps what they print in bench-results.txt
# (or the file given with --out). Usage:
#   bench/run_all.sh [--build DIR] [--dir STORE_DIR] [--quick] [--out FILE]
# --build  the build tree (default: build beside this folder)
# --dir    where the stores go; it must be on the disk to be measured, not a
#          tmpfs (default: the system's temp directory)
# --quick  shorter runs, for a first look; the figures are less steady
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
dir=""
quick=0
out="bench-results.txt"
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --dir) dir="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    --out) out="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
bin="$build/bench"
if [ ! -x "$bin/bench_ingest" ]; then
    echo "no benchmarks in $bin: build first (cmake --build $build)" >&2
    exit 1
fi

common=""
[ -n "$dir" ] && common="--dir=$dir"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

if [ "$quick" = 1 ]; then
    ingest="--rounds=1 --frames=50000 --loop-seconds=2"
    slow="--seconds=10"
    latency="--frames=1000"
    scale="--ingest-frames=30000 --bursts=2 --scroll-steps=100"
    lag="--seconds=5"
    cpu="--seconds=10"
    waiting="--seconds=80"
    server="--rows=200000 --batches=10 --upserts=50"
    trend="--rounds=2"
else
    ingest=""
    slow=""
    latency=""
    scale=""
    lag=""
    cpu=""
    waiting=""
    server=""
    trend=""
fi

# One benchmark; a failure is noted and the rest still run.
run() {
    name=$1
    shift
    if ! "$bin/$name" "$@"; then
        echo "RESULT $name: FAILED (exit status $?)"
    fi
}

start=$(date +%s)
{
    echo "Tarnwick benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc)"
    run bench_ingest $common $ingest
    run bench_slow_disk $common $slow
    run bench_latency $common $latency
    run bench_scale $common $scale
    run bench_loop_lag $common $lag
    run bench_breakdown $common
    run bench_port_discovery
    run bench_line_cpu $common $cpu
    run bench_line_cpu $common $cpu --trend
    run bench_waiting_memory $common $waiting
    run bench_server_queries $common $server
    run bench_trend $common $trend
    [ "$quick" = 1 ] || run bench_trend $common --rows=10000000 --rounds=3
    run bench_trend_window $common $trend
    [ "$quick" = 1 ] || run bench_trend_window $common --rows=10000000 --rounds=3
    echo
    echo "== summary"
} 2>&1 | tee "$out.tmp"
grep '^RESULT' "$out.tmp" > "$out.summary"
cat "$out.summary" >> "$out.tmp"
cat "$out.summary"
rm -f "$out.summary"
echo "all benchmarks: $(( $(date +%s) - start )) s" | tee -a "$out.tmp"
mv "$out.tmp" "$out"
echo "figures in $out"
