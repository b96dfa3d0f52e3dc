#!/bin/bash
# Peak resident memory of the spectrum's routes on one sphere: harvo-eigs on
# harvo's files, harvo-eigs --model, and harvo.laplacian + harvo.eigs in one
# Python process (and harvo.laplacian alone, the caller's Q), each under
# /usr/bin/time -v.
#
# usage: bench/eigs_peak.sh BUILD N [K] [DIR]
#   BUILD: the build folder (harvo, harvo-eigs, python/ with the module)
#   N: points of the sphere (bench/make_model.py sphere N), K eigenpairs
#   (default 10), DIR the scratch folder (default /tmp/harvo-eigs-peak).
# Prints one line per route: its peak RSS in MiB and its wall time, with
# the machine's load before the runs.
set -euo pipefail
build=$(cd "$1" && pwd)
n=$2
k=${3:-10}
dir=${4:-/tmp/harvo-eigs-peak}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
model=$dir/sphere$n.m
[ -s "$model" ] || /usr/bin/python3 "$here/make_model.py" sphere "$n" "$model"
[ -s "$dir/q$n.txt" ] || "$build/harvo" -q "$model" "$dir/q$n.txt" "$dir/b$n.txt"
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-4} PYTHONPATH=$build/python
echo "# N = $n, K = $k; load: $(uptime | sed 's/.*load average: //')"
peak() {  # NAME COMMAND...
  local name=$1
  shift
  /usr/bin/time -v "$@" >"$dir/out.txt" 2>"$dir/time.txt" || {
    echo "$name: failed"; tail -3 "$dir/time.txt"; return; }
  local kb wall
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt")
  printf '%-34s %8.0f MiB  %s\n' "$name" "$((kb / 1024))" "$wall"
}
peak "harvo-eigs QFILE BFILE" "$build/harvo-eigs" -q "$dir/q$n.txt" "$dir/b$n.txt" "$k" "$dir/f"
peak "harvo-eigs --model" "$build/harvo-eigs" -q --model "$model" "$k" "$dir/m"
peak "harvo.laplacian" /usr/bin/python3 -c "
import harvo
P = harvo.read_points('$model')
Q, B = harvo.laplacian(P)"
peak "harvo.laplacian + harvo.eigs" /usr/bin/python3 -c "
import harvo
P = harvo.read_points('$model')
Q, B = harvo.laplacian(P)
del P
lam, V = harvo.eigs(Q, B, $k)"
peak "harvo.load + harvo.eigs" /usr/bin/python3 -c "
import harvo
Q, B = harvo.load('$dir/q$n.txt', '$dir/b$n.txt')
lam, V = harvo.eigs(Q, B, $k)"
