#!/bin/bash
# Every front end under address-space limits (ulimit -v): each run must
# succeed or end with the documented out-of-memory line (status 1) or
# MemoryError, never an abort (134), a segfault (139) or a hang (the
# timeout). Prints a table: one row per route, one column per limit, each
# cell "ok", "oom" (the out-of-memory line / MemoryError), "ld" (the system
# loader could not map the shared libraries: before the program runs), or
# the fault ("FAULT status", its standard error kept in DIR, or "HANG").
#
# usage: bench/limits_sweep.sh BUILD [N] [DIR] [LIMITS_MB...]
#   N points of the sphere (default 200000), DIR the scratch folder
#   (default /tmp/harvo-limits), limits default 24 48 96 192 384 768 1536 2048.
#   TIMEOUT (seconds, default 600) bounds each run.
set -uo pipefail
build=$(cd "$1" && pwd)
n=${2:-200000}
dir=${3:-/tmp/harvo-limits}
shift $(( $# < 3 ? $# : 3 ))
limits=("$@")
[ ${#limits[@]} -gt 0 ] || limits=(24 48 96 192 384 768 1536 2048)
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
model=$dir/sphere$n.m
[ -s "$model" ] || /usr/bin/python3 "$here/make_model.py" sphere "$n" "$model"
[ -s "$dir/q.txt" ] || "$build/harvo" -q "$model" "$dir/q.txt" "$dir/b.txt"
export PYTHONPATH=$build/python OPENBLAS_NUM_THREADS=1
py="import harvo, numpy as np"
declare -A routes=(
  [harvo]="'$build/harvo' -q '$model' '$dir/rq' '$dir/rb'"
  [harvo-eigs files]="'$build/harvo-eigs' -q '$dir/q.txt' '$dir/b.txt' 10 '$dir/e'"
  [harvo-eigs --model]="'$build/harvo-eigs' -q --model '$model' 10 '$dir/m'"
  [harvo.load]="/usr/bin/python3 -c \"$py; harvo.load('$dir/q.txt', '$dir/b.txt')\""
  [harvo.laplacian]="/usr/bin/python3 -c \"$py; harvo.laplacian(harvo.read_points('$model'))\""
  [harvo.eigs]="/usr/bin/python3 -c \"$py; Q, B = harvo.load('$dir/q.txt', '$dir/b.txt'); harvo.eigs(Q, B, 10)\""
)
order=(harvo "harvo-eigs files" "harvo-eigs --model" harvo.load harvo.laplacian harvo.eigs)
echo "# N = $n; load before: $(uptime | sed 's/.*load average: //')"
printf '| %-20s |' "route \\ ulimit -v"
for l in "${limits[@]}"; do printf ' %5s MB |' "$l"; done
echo
printf '|%s|' "$(printf -- '-%.0s' $(seq 22))"
for l in "${limits[@]}"; do printf '%s|' "----------"; done
echo
for r in "${order[@]}"; do
  printf '| %-20s |' "$r"
  for l in "${limits[@]}"; do
    timeout -s KILL "${TIMEOUT:-600}" bash -c "ulimit -v $((l * 1024)); exec ${routes[$r]}" \
      >"$dir/out" 2>"$dir/err"
    s=$?
    if [ $s -eq 0 ]; then cell=ok
    elif [ $s -eq 1 ] && grep -q -e "out of memory" -e "MemoryError" -e "would take about" "$dir/err"; then cell=oom
    elif [ $s -eq 127 ] && grep -q "error while loading shared libraries" "$dir/err"; then cell=ld
    elif [ $s -eq 137 ]; then cell=HANG
    else cell="FAULT $s"; cp "$dir/err" "$dir/fault-${r// /_}-$l.txt"
    fi
    printf ' %8s |' "$cell"
  done
  echo
done
echo "# load after: $(uptime | sed 's/.*load average: //')"
