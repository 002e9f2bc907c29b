#!/usr/bin/env bash
# Installs what is missing, builds the sanitized test build and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${QV_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON >/dev/null
# An ASan compile can take close to a gigabyte: never start more jobs than the
# free memory holds, so parallel builds on one machine do not thrash.
mem_jobs=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${QV_JOBS:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300 "$@"
# A short run of every fuzz harness (clang build in build/fuzz), so a new crash
# in a reader of outside input fails here too.
QV_JOBS=$jobs ./scripts/fuzz.sh "${QV_FUZZ_SECONDS:-3}"
# The threaded programs once more under ThreadSanitizer (a build of their own).
QV_JOBS=$jobs ./scripts/tsan.sh
# A short kill test of every engine and venue (scripts/kill.sh, 5 kills per
# combination, all at once, a few minutes), with the user's hand trades beside
# the exchange engines (QV_KILL_HAND=0 leaves them out). QV_KILL_TEST=0 leaves
# the kill test out.
if [ "${QV_KILL_TEST:-1}" = 1 ]; then
  QV_JOBS=$jobs QV_KILL_BUILD=$build QV_KILL_HAND=${QV_KILL_HAND:-1} ./scripts/kill.sh "${QV_KILL_KILLS:-5}"
fi
