#!/usr/bin/env bash
# harvo-eigs's two solvers side by side on seeded unit spheres from the
# model (--model), K = 10: the direct solve (the factor of Q itself) and the
# iterative one (--solver iterative: block LOBPCG with the factor of a sparse
# surrogate of Q), each under /usr/bin/time -v (wall time, peak memory), with
# the load before and after, its stage lines, the relative error of -lambda_k
# against l(l+1) for k = 1..9 and the largest relative difference between
# the two solvers' eigenvalues.
#   bench/eigs_solvers.sh [BUILD_DIR] [N ...]     (default: build, 200000 1000000)
# With SURROGATES="8 16 24", the iterative solve also runs with each count of
# weights kept (--surrogate). Runs expected above 4 GiB (the direct solve
# from 5e5 points) take /work/briefs/bigmem.lock when it exists (BIGMEM_LOCK
# names another). Models and results go to $BENCH_DIR (default
# /tmp/harvo-eigs-solvers).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}; shift || true
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(200000 1000000)
work=${BENCH_DIR:-/tmp/harvo-eigs-solvers}; mkdir -p "$work"
lock=${BIGMEM_LOCK:-/work/briefs/bigmem.lock}
k=10

load() { cut -d' ' -f1-3 /proc/loadavg; }

timed() {  # timed BIG LOG command...: runs it (under the lock when BIG is 1)
  local big=$1 log=$2; shift 2
  local before; before=$(load)
  local run=(/usr/bin/time -v "$@")
  [ "$big" = 1 ] && [ -e "$lock" ] && run=(flock "$lock" "${run[@]}")
  "${run[@]}" >"$log" 2>&1 || { tail -5 "$log"; exit 1; }
  echo "    load before: $before; after: $(load); $(nproc) cores online"
  tr '\r' '\n' <"$log" | grep -E "^harvo-eigs: (Q and B computed|OpenBLAS limited|ordered in .*flops|factorised in|preconditioner|LOBPCG converged|block Lanczos converged|[0-9]+ eigenpairs in|done in)" |
    sed 's/^/    /'
  awk -F': ' '/Elapsed \(wall clock\)/ {t=$2} /Maximum resident set size/ {m=$2}
      END {printf "    wall %s, peak memory %.2f GiB\n", t, m / 1048576}' "$log"
}

errors() {  # errors EIGENVALUES: -lambda_k against l(l+1), k = 1..9
  awk 'NR > 1 && NR <= 10 { k = NR - 1; l = 1; while ((l + 1) * (l + 1) <= k) l++;
         e = l * (l + 1); err = (-$1 - e) / e; printf " %+.2e", err }
       END { printf "\n" }' "$1" | sed 's/^/    -lambda_1..9 against l(l+1), relative:/'
}

differ() {  # differ A B: largest relative difference of lambda_1.., |lambda_0| of each
  paste "$1" "$2" | awk 'NR == 1 {a0 = $1; b0 = $2; next}
    {d = ($1 - $2) / $1; if (d < 0) d = -d; if (d > w) w = d}
    END {printf "    direct against iterative: largest relative difference of lambda_1..: %.3g (lambda_0: %.3g, %.3g)\n", w, a0, b0}'
}

for n in "${sizes[@]}"; do
  model="$work/sphere-$n.m"
  [ -f "$model" ] || python3 "$here/make_model.py" sphere "$n" "$model"
  big=0; [ "$n" -ge 500000 ] && big=1
  echo "== unit sphere, $n points, K = $k, from the model"
  echo "  direct"
  timed "$big" "$work/direct-$n.log" "$build/harvo-eigs" --model "$model" "$k" "$work/direct-$n"
  errors "$work/direct-$n.eigenvalues.txt"
  for s in ${SURROGATES:-default}; do
    opt=(); [ "$s" = default ] || opt=(--surrogate "$s")
    echo "  iterative${opt:+ (--surrogate $s)}"
    timed "$big" "$work/iterative-$n-$s.log" "$build/harvo-eigs" --model "$model" "$k" \
      "$work/iterative-$n-$s" --solver iterative "${opt[@]}"
    errors "$work/iterative-$n-$s.eigenvalues.txt"
    differ "$work/direct-$n.eigenvalues.txt" "$work/iterative-$n-$s.eigenvalues.txt"
  done
done
