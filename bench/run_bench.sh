#!/usr/bin/env bash
# Generates seeded unit spheres and times the whole run stage by stage.
#   bench/run_bench.sh [BUILD_DIR] [N ...]     (default: build, 10000 100000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}; shift || true
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
work=${BENCH_DIR:-/tmp/harvo-bench}; mkdir -p "$work"
for n in "${sizes[@]}"; do
  model="$work/sphere-$n.m"
  [ -f "$model" ] || python3 "$here/make_model.py" sphere "$n" "$model"
  echo "== unit sphere, $n points ($build)"
  "$build/bench/bench_run" "$model" "$work/q-$n.txt" "$work/b-$n.txt"
done
