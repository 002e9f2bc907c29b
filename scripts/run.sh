#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and starts its window.
# Without a desktop: xvfb-run -a -s "-screen 0 1400x1000x24" ./scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
# Never more jobs than the free memory holds (about a gigabyte each); QV_JOBS overrides.
mem_jobs=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${QV_JOBS:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1
cmake --build build/release -j "$jobs"
exec ./build/release/app/quorvantis "$@"
