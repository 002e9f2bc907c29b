#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them. Every benchmark that times its
# work against a floor (bench/paired.h) prints its ratio or growth beside its
# target (set beside the benchmark with at_most), and the run fails when one
# misses its target or a benchmark could not measure. Not part of the test
# command: the figures need a quiet machine.
#   QV_BENCH_FILTER        which benchmarks run (a --benchmark_filter pattern; default all)
#   QV_BENCH_REPETITIONS   runs of each benchmark, judged by their median (default 3)
#   QV_BENCH_TARGET_SCALE  multiplies every target: below 1 tightens them (default 1)
#   QV_BENCH_BUILD         the build folder (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF -DQV_BUILD_TESTS=ON >/dev/null
# Never more jobs than the free memory holds (about a gigabyte each); QV_JOBS overrides.
mem_jobs=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${QV_JOBS:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1
cmake --build "$build" -j "$jobs" --target qv_bench

repetitions=${QV_BENCH_REPETITIONS:-3}
results="$build/bench/results.json"
args=(--benchmark_filter="${QV_BENCH_FILTER:-.}" --benchmark_out="$results" --benchmark_out_format=json)
if [ "$repetitions" -gt 1 ]; then
  args+=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true)
fi
"$build/bench/qv_bench" "${args[@]}"

QV_BENCH_TARGET_SCALE=${QV_BENCH_TARGET_SCALE:-1} python3 - "$results" <<'EOF'
import json, os, sys

scale = float(os.environ["QV_BENCH_TARGET_SCALE"])
with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

SUFFIX = "_at_most"
rows, misses = [], 0
for run in runs:
    # One line per benchmark: the run itself, or the median of its repetitions.
    if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
        continue
    name = run.get("run_name", run["name"])
    if run.get("error_occurred"):
        rows.append((name, "error", run.get("error_message", ""), "", "MISS"))
        misses += 1
        continue
    targets = {k[: -len(SUFFIX)]: v for k, v in run.items() if k.endswith(SUFFIX)}
    for counter in sorted(set(targets) | {c for c in ("ratio", "growth") if c in run}):
        figure = run.get(counter)
        if counter not in targets:
            rows.append((name, counter, f"{figure:.3f}", "-", ""))
            continue
        most = targets[counter] * scale
        ok = figure is not None and figure <= most
        misses += not ok
        rows.append((name, counter, "none" if figure is None else f"{figure:.3f}", f"<= {most:.3g}",
                     "ok" if ok else "MISS"))

if not rows:
    print("bench: no paired benchmark ran", file=sys.stderr)
    sys.exit(1)
width = max(len(r[0]) for r in rows)
print()
print(f"{'benchmark':<{width}}  {'counter':<7}  {'figure':>8}  {'target':<9}")
for name, counter, figure, target, verdict in rows:
    print(f"{name:<{width}}  {counter:<7}  {figure:>8}  {target:<9}  {verdict}".rstrip())
print()
print(f"bench: {misses} missed" if misses else "bench: every target met")
sys.exit(1 if misses else 0)
EOF
