#!/usr/bin/env bash
# harvo-eigs at scale, on the files alone: a 2e5-point torus with K = 10 and
# a 1e5-point unit sphere with K = 50 (and, with EIGS_MILLION=1, a 1e6-point
# sphere with K = 10), each under /usr/bin/time -v (wall time, peak memory),
# once with the system's BLAS and once with OpenBLAS first on the library
# path (when installed), with the stage times of the run and the machine's
# load before it. With REFERENCE=path/to/old/harvo-eigs, the 1e5 sphere is
# solved by that program too and the largest relative difference of the
# eigenvalues (k >= 1; |difference| for lambda_0) is printed.
#   bench/eigs_targets.sh [BUILD_DIR]      (default: build)
# Models, Q and B files and results go to $BENCH_DIR (default /tmp/harvo-eigs-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
eigs="$build/tools/eigs/harvo-eigs"
work=${BENCH_DIR:-/tmp/harvo-eigs-bench}; mkdir -p "$work"
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread

timed() {  # timed LOG command...: runs it, prints wall time, peak memory, stage times
  local log=$1; shift
  echo "    load: $(uptime | sed 's/.*load average: //')"
  /usr/bin/time -v "$@" >"$log" 2>&1 || { tail -5 "$log"; exit 1; }
  tr '\r' '\n' <"$log" | grep -E "^harvo-eigs: (read in|ordered in .*flops|factorised in|[0-9]+ eigenpairs in)" |
    sed 's/^/    /'
  awk -F': ' '/Elapsed \(wall clock\)/ {t=$2} /Maximum resident set size/ {m=$2}
      END {printf "    wall %s, peak memory %.2f GiB\n", t, m / 1048576}' "$log"
}

files() {  # files KIND N: the model and harvo's Q and B files, made once
  local kind=$1 n=$2 base="$work/$1-$2"
  [ -f "$base.m" ] || python3 "$here/make_model.py" "$kind" "$n" "$base.m"
  [ -f "$base.q" ] || "$build/harvo" "$base.m" "$base.q" "$base.b" >"$base.harvo.log"
}

case_run() {  # case_run KIND N K
  local kind=$1 n=$2 k=$3 base="$work/$1-$2"
  files "$kind" "$n"
  echo "== $kind, $n points, K = $k"
  echo "  system BLAS ($(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3))"
  timed "$base.sys.log" "$eigs" "$base.q" "$base.b" "$k" "$base.sys"
  if [ -e "$openblas/libblas.so.3" ]; then
    echo "  OpenBLAS first on the library path"
    timed "$base.ob.log" env LD_LIBRARY_PATH="$openblas" "$eigs" "$base.q" "$base.b" "$k" "$base.ob"
  fi
}

case_run torus 200000 10
case_run sphere 100000 50
if [ -n "${REFERENCE:-}" ]; then
  base="$work/sphere-100000"
  echo "  reference program $REFERENCE"
  timed "$base.ref.log" "$REFERENCE" "$base.q" "$base.b" 50 "$base.ref"
  paste "$base.ref.eigenvalues.txt" "$base.sys.eigenvalues.txt" | awk '
    NR == 1 {d0 = $1 - $2; if (d0 < 0) d0 = -d0; next}
    {d = ($1 - $2) / $1; if (d < 0) d = -d; if (d > w) w = d}
    END {printf "    largest relative difference of lambda_1..: %.3g; |lambda_0 difference| %.3g\n", w, d0}'
fi
if [ "${EIGS_MILLION:-0}" = 1 ]; then case_run sphere 1000000 10; fi
