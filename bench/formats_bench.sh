#!/usr/bin/env bash
# The figures of harvo's binary result formats (docs/formats.md): file sizes
# against the text, harvo's run time with each format against the same run
# with Q sent to /dev/null, and the load times of the files in numpy/scipy,
# harvo.load and (when installed) Octave.
#   bench/formats_bench.sh [WRITE_N [LOAD_N [THREADS]]]
# With harvo-mpi built (and MPI_NP, default 2, processes), its npz and mtx
# runs on the WRITE_N sphere are timed too and compared with harvo's bytes.
# Defaults: a 1e6-point sphere for the write times, 2e5 for the loads, every
# CPU. Models and files go to $FORMATS_DIR (default /tmp/harvo-formats);
# needs 12 GB of disk for the default sizes. Each line of the output says
# what was measured; the load average (uptime) is printed before and after,
# since the figures depend on what else the machine runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HARVO_BUILD:-$root/build}
write_n=${1:-1000000}
load_n=${2:-200000}
threads=${3:-$(nproc)}
work=${FORMATS_DIR:-/tmp/harvo-formats}
mkdir -p "$work"
harvo=$build/harvo
export PYTHONPATH=$build/python
# The interpreter the module was built for (it has numpy and scipy).
py=$(sed -n 's/^Python_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
py=${PYTHON:-${py:-python3}}

echo "load before: $(uptime)"
for n in "$write_n" "$load_n"; do
  [ -s "$work/sphere-$n.m" ] || python3 "$root/bench/make_model.py" sphere "$n" "$work/sphere-$n.m"
done

# Wall seconds and peak resident MB of one harvo run.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/.time" "$harvo" -q --threads "$threads" "$@"
  read -r secs kb <"$work/.time"
  printf '%s s, %d MB' "$secs" $((kb / 1024))
}
size_of() { stat -c %s "$@" | awk '{s += $1} END {printf "%.3f GB", s / 1e9}'; }

if [ -z "${SKIP_WRITE:-}" ]; then
echo "== writing: ${write_n}-point sphere, $threads threads"
m=$work/sphere-$write_n.m
sync
echo "text, Q to /dev/null:  $(timed "$m" /dev/null "$work/w.b.txt")"
for run in text npz npz-deflate mtx mat; do
  rm -f "$work"/w.*
  case $run in
    text) t=$(timed "$m" "$work/w.q.txt" "$work/w.b.txt"); files=("$work/w.q.txt" "$work/w.b.txt") ;;
    npz) t=$(timed "$m" "$work/w.npz"); files=("$work/w.npz") ;;
    npz-deflate) t=$(timed --compress "$m" "$work/w.npz"); files=("$work/w.npz") ;;
    mtx) t=$(timed "$m" "$work/w.q.mtx" "$work/w.b.mtx"); files=("$work/w.q.mtx" "$work/w.b.mtx") ;;
    mat) t=$(timed "$m" "$work/w.mat"); files=("$work/w.mat") ;;
  esac
  echo "$run: $t, $(size_of "${files[@]}")"
  # harvo's files, kept for the comparison with harvo-mpi's below.
  case $run in
    npz) mv "$work/w.npz" "$work/h.npz" ;;
    mtx) mv "$work/w.q.mtx" "$work/h.q.mtx"; mv "$work/w.b.mtx" "$work/h.b.mtx" ;;
  esac
done
rm -f "$work"/w.*
if [ -x "$build/harvo-mpi" ] && command -v mpirun >/dev/null; then
  np=${MPI_NP:-2}
  per=$((threads / np > 0 ? threads / np : 1))
  echo "== harvo-mpi: $np processes x $per threads, ${write_n}-point sphere"
  mpi() {
    /usr/bin/time -f "%e %M" -o "$work/.time" mpirun --allow-run-as-root --bind-to none -np "$np" \
      "$build/harvo-mpi" -q --threads "$per" "$@"
    read -r secs kb <"$work/.time"
    printf '%s s, %d MB (mpirun)' "$secs" $((kb / 1024))
  }
  echo "text, Q to /dev/null: $(mpi "$m" /dev/null "$work/w.b.txt")"
  echo "npz: $(mpi "$m" "$work/w.npz"), $(cmp -s "$work/w.npz" "$work/h.npz" && echo "harvo's bytes" || echo "DIFFERS from harvo's")"
  echo "mtx: $(mpi "$m" "$work/w.q.mtx" "$work/w.b.mtx"), $(cmp -s "$work/w.q.mtx" "$work/h.q.mtx" && cmp -s "$work/w.b.mtx" "$work/h.b.mtx" && echo "harvo's bytes" || echo "DIFFERS from harvo's")"
  rm -f "$work"/w.*
fi
rm -f "$work"/h.*
fi

echo "== loading: ${load_n}-point sphere"
m=$work/sphere-$load_n.m
"$harvo" -q --threads "$threads" "$m" "$work/l.q.txt" "$work/l.b.txt"
"$harvo" -q --threads "$threads" "$m" "$work/l.npz"
"$harvo" -q --threads "$threads" --compress "$m" "$work/l.c.npz"
"$harvo" -q --threads "$threads" "$m" "$work/l.mat"
"$harvo" -q --threads "$threads" "$m" "$work/l.q.mtx" "$work/l.b.mtx"
echo "sizes: text $(size_of "$work/l.q.txt" "$work/l.b.txt"), npz $(size_of "$work/l.npz")," \
     "npz deflated $(size_of "$work/l.c.npz"), mat $(size_of "$work/l.mat")," \
     "mtx $(size_of "$work/l.q.mtx" "$work/l.b.mtx")"
# Each load in a fresh interpreter, the files in the page cache (read once
# before), best of three.
cat "$work"/l.* >/dev/null
"$py" - "$work" <<'EOF'
import subprocess, sys
work = sys.argv[1]
# The load alone, after the imports (numpy, scipy, harvo: about 0.2 s more).
loads = [
    ("scipy.sparse.load_npz + np.load B (npz)",
     "Q = sp.load_npz('{w}/l.npz'); B = np.load('{w}/l.npz')['B']"),
    ("scipy.sparse.load_npz (npz deflated)", "Q = sp.load_npz('{w}/l.c.npz')"),
    ("harvo.load (npz)", "Q, B = harvo.load('{w}/l.npz')"),
    ("harvo.load (npz deflated)", "Q, B = harvo.load('{w}/l.c.npz')"),
    ("harvo.load (mat)", "Q, B = harvo.load('{w}/l.mat')"),
    ("harvo.load (mtx)", "Q, B = harvo.load('{w}/l.q.mtx', '{w}/l.b.mtx')"),
    ("harvo.load (text)", "Q, B = harvo.load('{w}/l.q.txt', '{w}/l.b.txt')"),
    ("scipy.io.loadmat (mat)", "d = sio.loadmat('{w}/l.mat')"),
    ("scipy.io.mmread (mtx)", "Q = sio.mmread('{w}/l.q.mtx'); B = sio.mmread('{w}/l.b.mtx')"),
]
for name, code in loads:
    code = code.format(w=work)
    timer = ("import numpy as np, scipy.sparse as sp, scipy.io as sio, harvo, time; "
             "t0 = time.perf_counter(); %s; print(time.perf_counter() - t0)" % code)
    best = min(float(subprocess.check_output([sys.executable, "-c", timer]).split()[-1])
               for _ in range(1 if "mmread" in name else 3))
    print("%s: %.2f s" % (name, best))
EOF
if command -v octave >/dev/null; then
  for k in 1 2; do
    t=$(octave --no-gui --quiet --eval "t0 = tic; S = load('$work/l.mat'); printf('%.2f', toc(t0))" 2>/dev/null)
  done
  echo "Octave load (mat): $t s"
else
  echo "Octave load (mat): not measured (octave is not installed)"
fi
echo "load after: $(uptime)"
