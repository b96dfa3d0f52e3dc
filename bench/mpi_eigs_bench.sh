#!/usr/bin/env bash
# Times harvo-mpi --eigs on a seeded unit sphere.
#   bench/mpi_eigs_bench.sh [BUILD_DIR] [N] [R ...]
# defaults: build, 1000000, 1 3 and nproc. R may be RxT: R processes of T
# threads each (--threads T, for the operator's rows; the solve is one
# thread per process). SOLVER=direct|iterative|lobpcg|krylov-schur picks the
# solver (default: harvo-mpi's choice), K the number of pairs (default 10).
# Prints the load before each run and one row per process count: seconds,
# the solver, peak memory per process (largest) and summed over the
# processes (as they report it), and the largest error of -lambda against
# l(l+1) (the unit sphere's eigenvalues: 0, 2 x3, 6 x5, 12 x7, ...).
# EIGS_REF=1 also runs harvo-eigs --model and prints the largest relative
# difference of the eigenvalues. Models and results go to BENCH_DIR (default
# /tmp/harvo-mpi-eigs-bench); the results are removed at the end. As root,
# mpirun wants OMPI_ALLOW_RUN_AS_ROOT=1 and OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}; shift || true
n=${1:-1000000}; shift || true
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(1 3 "$(nproc)")
K=${K:-10}
work=${BENCH_DIR:-/tmp/harvo-mpi-eigs-bench}; mkdir -p "$work"
model="$work/sphere-$n.m"
[ -f "$model" ] || python3 "$here/make_model.py" sphere "$n" "$model"
trap 'rm -f "$work"/out.* "$work"/ref.*' EXIT
solver=()
[ -n "${SOLVER:-}" ] && solver=(--solver "$SOLVER")

# Largest |-lambda - l(l+1)| / l(l+1) over the nonzero l, in percent.
sphere_error() {
  python3 - "$1" <<'PY'
import sys
vals = [-float(x) for x in open(sys.argv[1]).read().split()]
exact, l = [], 0
while len(exact) < len(vals):
    exact += [l * (l + 1)] * (2 * l + 1); l += 1
print(f"{max(abs(v - e) / e for v, e in zip(vals, exact) if e > 0) * 100:.2f} %")
PY
}
relative_difference() {
  python3 - "$1" "$2" <<'PY'
import sys
a = [float(x) for x in open(sys.argv[1]).read().split()]
b = [float(x) for x in open(sys.argv[2]).read().split()]
top = max(abs(x) for x in a)
print(f"{max(abs(x - y) / max(abs(x), 1e-6 * top) for x, y in zip(a, b)):.2e}")
PY
}

if [ "${EIGS_REF:-0}" = 1 ]; then
  echo "load: $(uptime | sed 's/.*load average: //')"
  t0=$(date +%s.%N)
  "$build/harvo-eigs" -q --model "$model" "$K" "$work/ref"
  t1=$(date +%s.%N)
  echo "harvo-eigs --model, $n points, K = $K: $(python3 -c "print(f'{$t1 - $t0:.1f}')") s," \
       "error against l(l+1) $(sphere_error "$work/ref.eigenvalues.txt")"
fi
printf "%-8s %-8s %9s %-44s %12s %12s %10s\n" processes threads seconds solver \
       "MiB/process" "MiB summed" "l(l+1)"
for c in "${counts[@]}"; do
  r=${c%x*}; threads=()
  [ "$c" != "$r" ] && threads=(--threads "${c#*x}")
  echo "load: $(uptime | sed 's/.*load average: //')"
  t0=$(date +%s.%N)
  mpirun --bind-to none --oversubscribe -np "$r" "$build/harvo-mpi" "${threads[@]}" "${solver[@]}" \
    --eigs "$K" "$work/out" "$model" >"$work/out.stdout" 2>"$work/out.stderr" || {
    echo "harvo-mpi failed with $c:"; cat "$work/out.stderr"; exit 1; }
  t1=$(date +%s.%N)
  method=$(sed -n 's/.*eigenpairs in [0-9.]* s (\([^,]*, [^,]*\(, [^,]*\)\?\), [0-9]* \(restarts\|steps\).*/\1/p' "$work/out.stdout")
  mem=$(sed -n 's/.*peak memory \([0-9.]*\) MiB per process at most, \([0-9.]*\) MiB summed.*/\1 \2/p' \
        "$work/out.stdout")
  printf "%-8s %-8s %9.1f %-44s %12s %12s %10s\n" "$r" "${c#*x}" "$(python3 -c "print($t1 - $t0)")" \
         "$method" ${mem} "$(sphere_error "$work/out.eigenvalues.txt")"
  [ "${EIGS_REF:-0}" = 1 ] && echo "  against harvo-eigs: $(relative_difference "$work/ref.eigenvalues.txt" "$work/out.eigenvalues.txt")"
  grep -E "eigs: (the (direct|iterative) solver|Q symm|the preconditioner|.*set up|LOBPCG failed|[0-9]+ pairs converged)" "$work/out.stderr" | sed "s/^/  /"
done
