#!/usr/bin/env bash
# Cost of each operator mode against the default, on seeded unit spheres:
# wall time, peak memory and entries per row of Q for harvo's default,
# --adaptive and --adaptive --normals, and the time and peak of harvo-eigs
# (K eigenpairs nearest 0) on each mode's Q.
#   bench/mode_cost.sh [SIZES...]         (default: 100000 1000000)
#   environment: THREADS (default: every CPU), EIGS_SIZES (default: 200000),
#                K (default: 10), WORK (default: /tmp/harvo-mode-cost)
# Q is written as npz (the same values as the text, a third of the bytes), so
# that the figures are the operator's and not the disk's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harvo=${HARVO:-$root/build/harvo}
eigs=${HARVO_EIGS:-$root/build/harvo-eigs}
work=${WORK:-/tmp/harvo-mode-cost}
threads=${THREADS:-$(nproc)}
k=${K:-10}
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
read -r -a eigs_sizes <<<"${EIGS_SIZES:-200000}"
mkdir -p "$work"

# A sphere as an M model and as a PLY with its (exact) normals.
make_clouds() {
  local n=$1
  [ -s "$work/s$n.m" ] || python3 "$root/bench/make_model.py" sphere "$n" "$work/s$n.m"
  [ -s "$work/s$n.ply" ] || python3 - "$work/s$n.m" "$work/s$n.ply" <<'PY'
import struct, sys
pts = [tuple(map(float, l.split()[2:5])) for l in open(sys.argv[1]) if l.startswith("Vertex")]
with open(sys.argv[2], "wb") as f:
    f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % len(pts)).encode())
    f.write(b"property double x\nproperty double y\nproperty double z\n"
            b"property double nx\nproperty double ny\nproperty double nz\nend_header\n")
    for p in pts:
        f.write(struct.pack("<6d", *p, *p))
PY
}

entries_per_row() {
  python3 - "$1" <<'PY'
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
raw = z.read("indptr.npy")  # int64 row starts: the last one is the entry count
header = struct.unpack("<H", raw[8:10])[0] if raw[6] == 1 else struct.unpack("<I", raw[8:12])[0]
start = (10 if raw[6] == 1 else 12) + header
kind = "<q" if b"<i8" in raw[:start] else "<i"
size = struct.calcsize(kind)
rows = (len(raw) - start) // size - 1
print("%.1f" % (struct.unpack(kind, raw[-size:])[0] / rows))
PY
}

# Runs a command under /usr/bin/time; prints "wall_s cpu_s peak_MB" (the CPU
# seconds, user + system, say more than the wall time on a loaded machine).
timed() {
  local log=$work/time.log
  /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>"$work/stderr.log" || {
    echo "failed: $*" >&2; cat "$work/stderr.log" >&2; return 1; }
  awk '{printf "%s %.1f %.0f", $1, $2 + $3, $4/1024}' "$log"
}

echo "# $(date -u +%FT%TZ) $(nproc) CPUs, --threads $threads, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-9s %-14s %9s %9s %9s %11s\n" n mode wall_s cpu_s peak_MB entries/row
modes=("default" "adaptive" "normals")
for n in "${sizes[@]}" "${eigs_sizes[@]}"; do
  make_clouds "$n"
done
for n in $(printf "%s\n" "${sizes[@]}" "${eigs_sizes[@]}" | sort -nu); do
  for mode in "${modes[@]}"; do
    case $mode in
      default)  args=("$work/s$n.m") ;;
      adaptive) args=(--adaptive "$work/s$n.m") ;;
      normals)  args=(--adaptive --normals "$work/s$n.ply") ;;
    esac
    q=$work/q-$mode-$n.npz
    r=$(timed "$harvo" --quiet --threads "$threads" "${args[@]}" "$q" -)
    printf "%-9s %-14s %9s %9s %9s %11s\n" "$n" "$mode" $r "$(entries_per_row "$q")"
  done
done
for n in "${eigs_sizes[@]}"; do
  for mode in "${modes[@]}"; do
    r=$(timed "$eigs" --quiet "$work/q-$mode-$n.npz" - "$k" "$work/e-$mode-$n")
    printf "%-9s %-14s %9s %9s %9s   (harvo-eigs, K=%s, on the Q above)\n" "$n" "eigs $mode" $r "$k"
  done
done
