#!/usr/bin/env bash
# Builds every tests/fuzz/*_fuzz.cpp with clang-14, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs each for SECONDS (default 600).
#
#   bash tests/fuzz/run.sh [SECONDS]
#
# Build folder: build-fuzz (or $HARVO_FUZZ_BUILD); corpus of target T in
# <build>/corpus/T, findings (crash-*, leak-*, timeout-*) in
# <build>/findings/T (those of earlier runs move to findings/T/earlier), the
# log in <build>/logs/T.log. Prints per target the
# executions run and the findings. Exit status 1 when any target found
# something. Not part of ctest: it runs for minutes.
set -euo pipefail

seconds=${1:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${HARVO_FUZZ_BUILD:-$root/build-fuzz}
jobs=${HARVO_FUZZ_JOBS:-8}

mkdir -p "$build"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DHARVO_BUILD_FUZZ=ON -DHARVO_BUILD_TESTS=OFF -DHARVO_BUILD_BENCH=OFF \
  -DHARVO_BUILD_PYTHON=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 2; }
cmake --build "$build" --target harvo_fuzz -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 2; }

status=0
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$build/corpus/$name findings=$build/findings/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings/earlier" "$(dirname "$log")"
  # Findings of earlier runs are kept aside, so this run counts its own.
  find "$findings" -maxdepth 1 -type f -exec mv -t "$findings/earlier" {} +
  echo "== $name: ${seconds} s"
  (cd "$findings" && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$build/tests/fuzz/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 "$corpus" >"$log" 2>&1) || true
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)
  found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
            -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "   executions: ${execs:-unknown}; corpus: $(ls "$corpus" | wc -l) inputs;" \
       "findings: $found (in $findings); log: $log"
  if [ "$found" -gt 0 ] || grep -q 'ERROR: \(AddressSanitizer\|libFuzzer\)\|runtime error' "$log"; then
    grep -m5 -E 'ERROR|runtime error|SUMMARY' "$log" || true
    status=1
  fi
done
exit $status
