#!/usr/bin/env bash
# Times harvo-mpi against harvo on a seeded unit sphere.
#   bench/mpi_bench.sh [BUILD_DIR] [N] [R ...]
# defaults: build, 1000000, 1 2 4 8 and nproc. R may be RxT: R processes of
# T threads each (--threads T; without it harvo-mpi shares the machine's CPUs
# among its processes). The processes are not bound to cores. Prints one row per process
# count: seconds, speed-up over harvo, peak memory per process (smallest and
# largest, as the processes report it), and whether Q and B equal harvo's.
# HARVO_SECONDS=<s> skips the harvo run; Q and B are then compared with
# BENCH_DIR/q-harvo and b-harvo when they exist. Big files go to BENCH_DIR
# (default /tmp/harvo-mpi-bench) and are removed at the end. As root, mpirun
# wants OMPI_ALLOW_RUN_AS_ROOT=1 and OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}; shift || true
n=${1:-1000000}; shift || true
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8 "$(nproc)")
work=${BENCH_DIR:-/tmp/harvo-mpi-bench}; mkdir -p "$work"
model="$work/sphere-$n.m"
[ -f "$model" ] || python3 "$here/make_model.py" sphere "$n" "$model"
mpi="$build/harvo-mpi"
# harvo's files are removed too when this run made them, unless KEEP_HARVO=1.
cleanup() {
  rm -f "$work/q-mpi" "$work/b-mpi"
  if [ "${made_harvo:-0}" = 1 ] && [ "${KEEP_HARVO:-0}" != 1 ]; then rm -f "$work/q-harvo" "$work/b-harvo"; fi
}
trap cleanup EXIT

seconds_of() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$@"; }

if [ -z "${HARVO_SECONDS:-}" ]; then
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/harvo.mem" "$build/harvo" "$model" "$work/q-harvo" "$work/b-harvo" \
    >/dev/null 2>&1
  t1=$(date +%s.%N)
  HARVO_SECONDS=$(seconds_of "$t0" "$t1")
  compare=1
  made_harvo=1
  echo "harvo, $n points: $HARVO_SECONDS s, peak memory $(( $(cat "$work/harvo.mem") / 1024 )) MiB," \
       "Q file $(( $(stat -c %s "$work/q-harvo") / 1048576 )) MiB"
else
  compare=0
  [ -f "$work/q-harvo" ] && [ -f "$work/b-harvo" ] && compare=1
fi

printf '%-4s %9s %9s %26s %s\n' R seconds speed-up "peak MiB per process" "same files"
for spec in "${counts[@]}"; do
  R=${spec%%x*}
  threads=()
  if [ "$spec" != "$R" ]; then threads=(--threads "${spec#*x}"); fi
  sync
  t0=$(date +%s.%N)
  mpirun --oversubscribe --bind-to none -np "$R" "$mpi" "${threads[@]}" "$model" "$work/q-mpi" "$work/b-mpi" \
    >"$work/mpi.out" 2>"$work/mpi.err"
  t1=$(date +%s.%N)
  s=$(seconds_of "$t0" "$t1")
  mem=$(sed -n 's/.*peak memory per process \([0-9.]*\) to \([0-9.]*\) MiB.*/\1 - \2/p' "$work/mpi.out")
  same="-"
  if [ "$compare" = 1 ]; then
    if cmp -s "$work/q-harvo" "$work/q-mpi" && cmp -s "$work/b-harvo" "$work/b-mpi"; then same=yes; else same=NO; fi
  fi
  speedup=$(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.1f}')" "$HARVO_SECONDS" "$s")
  printf '%-4s %9s %9s %26s %s\n' "$spec" "$s" "$speedup" "$mem" "$same"
  grep -E 'harvo-mpi: [0-9]+ process(es)? ' "$work/mpi.out" | sed 's/^/     /' || true
  rm -f "$work/q-mpi" "$work/b-mpi"
done
