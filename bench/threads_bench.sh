#!/usr/bin/env bash
# harvo on one thread and on every CPU it may use: wall time, CPU time and
# peak memory (/usr/bin/time -v) on seeded unit spheres, and whether the
# files of the two runs are the same bytes.
#   bench/threads_bench.sh [BUILD_DIR] [N ...]   (default: build, 200000 1000000)
# THREADS="1 15" chooses the thread counts (default: 1 and the CPUs harvo
# may use, as nproc counts them). The machine's load (uptime) is printed
# before and after each run: other work on the machine slows the runs on
# many threads most; the runs share the machine's disk, so each starts
# after a sync. Figures measured so far: bench/threads_figures.md.
# Models and files go to BENCH_DIR (default
# /tmp/harvo-threads-bench); the Q files are removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}; shift || true
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(200000 1000000)
read -r -a counts <<<"${THREADS:-1 $(nproc)}"
work=${BENCH_DIR:-/tmp/harvo-threads-bench}; mkdir -p "$work"
trap 'rm -f "$work"/q-*.txt' EXIT

field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }
printf '%-9s %-8s %-10s %-9s %-9s %-10s %s\n' points threads "wall (s)" "user (s)" "sys (s)" "peak MiB" "load before / after"
for n in "${sizes[@]}"; do
  model="$work/sphere-$n.m"
  [ -f "$model" ] || python3 "$here/make_model.py" sphere "$n" "$model"
  first=
  for t in "${counts[@]}"; do
    # The run before may still be writing its Q file to the disk: wait for
    # it, so that each run pays for its own.
    sync
    before=$(uptime | sed 's/.*load average: //')
    /usr/bin/time -v -o "$work/time-$n-$t" "$build/harvo" --threads "$t" "$model" \
      "$work/q-$n-$t.txt" "$work/b-$n-$t.txt" >/dev/null 2>"$work/err-$n-$t"
    after=$(uptime | sed 's/.*load average: //')
    wall=$(field "Elapsed (wall clock) time (h:mm:ss or m:ss)" "$work/time-$n-$t" |
           awk -F: '{ s = 0; for (k = 1; k <= NF; k++) s = 60 * s + $k; print s }')
    kib=$(field "Maximum resident set size (kbytes)" "$work/time-$n-$t")
    printf '%-9s %-8s %-10s %-9s %-9s %-10.1f %s / %s\n' "$n" "$t" "$wall" \
      "$(field "User time (seconds)" "$work/time-$n-$t")" \
      "$(field "System time (seconds)" "$work/time-$n-$t")" "$(echo "$kib / 1024" | bc -l)" \
      "$before" "$after"
    if [ -z "$first" ]; then
      first=$t
    else
      if cmp -s "$work/q-$n-$first.txt" "$work/q-$n-$t.txt" && cmp -s "$work/b-$n-$first.txt" "$work/b-$n-$t.txt" \
         && cmp -s "$work/err-$n-$first" "$work/err-$n-$t"; then
        echo "          $t threads: Q, B and standard error the same bytes as on $first"
      else
        echo "          $t threads: DIFFERENT from $first"
      fi
      rm -f "$work/q-$n-$t.txt"
    fi
  done
  rm -f "$work/q-$n-$first.txt"
done
