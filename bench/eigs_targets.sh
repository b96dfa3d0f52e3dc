#!/usr/bin/env bash
# harvo-eigs at scale: a 2e5-point torus with K = 10 straight from the model
# (--model: Q and B in memory, no text files) and from harvo's Q and B files,
# a 1e5-point unit sphere with K = 50 from the files (and, with
# EIGS_MILLION=1, a 1e6-point sphere with K = 10 from the files). Each run is
# under /usr/bin/time -v (wall time, peak memory, CPU share) and is printed
# with the machine's load before and after it, the cores online, the threads
# it used (OpenBLAS's as the program reports them) and its stage times. The
# torus's model route is compared with its file route (largest relative
# difference of the eigenvalues k >= 1). When the system's libblas.so.3 is
# not OpenBLAS but OpenBLAS is installed, each case runs once more with it
# first on the library path. With REFERENCE=path/to/old/harvo-eigs, the 1e5
# sphere is solved by that program too and the eigenvalues are compared.
#   bench/eigs_targets.sh [BUILD_DIR]      (default: build)
# Models, Q and B files and results go to $BENCH_DIR (default
# /tmp/harvo-eigs-bench); delete it afterwards (the 1e6 Q file is 4.7 GB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
eigs="$build/harvo-eigs"
work=${BENCH_DIR:-/tmp/harvo-eigs-bench}; mkdir -p "$work"
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
system_blas=$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3)

load() { cut -d' ' -f1-3 /proc/loadavg; }

timed() {  # timed LOG command...: runs it, prints load, threads, stage times, wall, peak
  local log=$1; shift
  local before; before=$(load)
  /usr/bin/time -v "$@" >"$log" 2>&1 || { tail -5 "$log"; exit 1; }
  echo "    load before: $before; after: $(load); $(nproc) cores online"
  tr '\r' '\n' <"$log" | grep -E "^harvo-eigs: (OpenBLAS limited|read in|Q and B computed|computed [0-9]+ triplets|ordered in .*flops|factorised in|[0-9]+ eigenpairs in|done in)" |
    sed 's/^/    /'
  awk -F': ' '/Elapsed \(wall clock\)/ {t=$2} /Maximum resident set size/ {m=$2}
      /Percent of CPU/ {c=$2}
      END {printf "    wall %s, peak memory %.2f GiB, CPU %s (of %d cores)\n", t, m / 1048576, c, '"$(nproc)"'}' "$log"
}

compare() {  # compare A.eigenvalues.txt B.eigenvalues.txt LABEL
  paste "$1" "$2" | awk -v label="$3" '
    NR == 1 {d0 = $1 - $2; if (d0 < 0) d0 = -d0; next}
    {d = ($1 - $2) / $1; if (d < 0) d = -d; if (d > w) w = d}
    END {printf "    %s: largest relative difference of lambda_1..: %.3g; |lambda_0 difference| %.3g\n", label, w, d0}'
}

model() {  # model KIND N: the model, made once
  local base="$work/$1-$2"
  [ -f "$base.m" ] || python3 "$here/make_model.py" "$1" "$2" "$base.m"
}

files() {  # files KIND N: harvo's Q and B files of the model, made once
  local base="$work/$1-$2"
  model "$1" "$2"
  [ -f "$base.q" ] || "$build/harvo" "$base.m" "$base.q" "$base.b" >"$base.harvo.log"
}

run_both_blas() {  # run_both_blas LOGBASE OUTBASE args...: system BLAS, then OpenBLAS if it differs
  local log=$1 out=$2; shift 2
  echo "  system BLAS ($system_blas)"
  timed "$log.sys.log" "$eigs" "$@" "$out.sys"
  if [[ "$system_blas" != *openblas* && -e "$openblas/libblas.so.3" ]]; then
    echo "  OpenBLAS first on the library path"
    timed "$log.ob.log" env LD_LIBRARY_PATH="$openblas" "$eigs" "$@" "$out.ob"
  fi
}

base="$work/torus-200000"
model torus 200000
echo "== torus, 200000 points, K = 10, from the model (--model)"
run_both_blas "$base.model" "$base.model" --model "$base.m" 10
files torus 200000
echo "== torus, 200000 points, K = 10, from harvo's files"
run_both_blas "$base" "$base" "$base.q" "$base.b" 10
compare "$base.sys.eigenvalues.txt" "$base.model.sys.eigenvalues.txt" "model route against file route"

base="$work/sphere-100000"
files sphere 100000
echo "== sphere, 100000 points, K = 50, from harvo's files"
run_both_blas "$base" "$base" "$base.q" "$base.b" 50
if [ -n "${REFERENCE:-}" ]; then
  echo "  reference program $REFERENCE"
  timed "$base.ref.log" "$REFERENCE" "$base.q" "$base.b" 50 "$base.ref"
  compare "$base.ref.eigenvalues.txt" "$base.sys.eigenvalues.txt" "against the reference"
fi

if [ "${EIGS_MILLION:-0}" = 1 ]; then
  base="$work/sphere-1000000"
  files sphere 1000000
  echo "== sphere, 1000000 points, K = 10, from harvo's files"
  run_both_blas "$base" "$base" "$base.q" "$base.b" 10
fi
