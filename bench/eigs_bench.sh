#!/usr/bin/env bash
# Spectrum of seeded unit spheres: harvo, then harvo-eigs with K eigenpairs,
# each under /usr/bin/time -v (wall time, peak memory), then the relative
# error of -lambda_k against l(l+1) for every k >= 1 (multiplicity 2l+1).
#   bench/eigs_bench.sh [BUILD_DIR] [K] [N ...]    (default: build, 50, 10000 100000)
# Inputs and outputs go to $BENCH_DIR (default /tmp/harvo-eigs-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}; shift || true
k=${1:-50}; shift || true
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
work=${BENCH_DIR:-/tmp/harvo-eigs-bench}; mkdir -p "$work"

timed() {  # timed LOG command...: runs it, prints wall time and peak memory
  local log=$1; shift
  /usr/bin/time -v "$@" >"$log" 2>&1 || { tail -5 "$log"; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {t=$2} /Maximum resident set size/ {m=$2}
      END {printf "    wall %s, peak memory %.1f MiB\n", t, m / 1024}' "$log"
}

for n in "${sizes[@]}"; do
  model="$work/sphere-$n.m" q="$work/q-$n.txt" b="$work/b-$n.txt" out="$work/sphere-$n"
  [ -f "$model" ] || python3 "$here/make_model.py" sphere "$n" "$model"
  echo "== unit sphere, $n points, K = $k"
  echo "  harvo"
  timed "$work/harvo-$n.log" "$build/harvo" "$model" "$q" "$b"
  echo "  harvo-eigs"
  timed "$work/eigs-$n.log" "$build/harvo-eigs" "$q" "$b" "$k" "$out"
  grep -E "one-sided|factor holds|eigenpairs in" "$work/eigs-$n.log" | tr '\r' '\n' | sed 's/^/    /'
  echo "  -lambda_k against l(l+1):"
  awk 'NR == 1 {printf "    k  0: lambda = %.3g\n", $1; next}
       { k = NR - 1; l = 1; while ((l + 1) * (l + 1) <= k) l++;
         e = l * (l + 1); err = (-$1 - e) / e * 100;
         a = err < 0 ? -err : err; if (a > worst[l]) worst[l] = a;
         printf "    k %2d: l = %d, -lambda = %9.5f, l(l+1) = %2d, error %+6.2f %%\n", k, l, -$1, e, err }
       END { for (l = 1; l in worst; l++) printf "    worst |error| at l = %d: %.2f %%\n", l, worst[l] }' \
      "$out.eigenvalues.txt"
done
