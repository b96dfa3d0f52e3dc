#!/usr/bin/env bash
# Builds the straightforward reference build of harvo from its commit, runs it
# and the current build on the same models, and compares the Q and B files:
# byte for byte, except on the regular grid (co-circular sites), where the
# same pairs in the same order with values within 1e-12 relative are required.
# Standard error may differ by the two lines that the current build adds:
# the uneven-sampling warning ("harvo: uneven sampling: ... consider
# --adaptive") on unevenly sampled clouds and the open-surface line
# ("harvo: open surface: ... --adaptive treats rims") on sheets with much of
# them at the rim, each at most once; with them removed, the rest must be the
# same bytes, and the output says when they were tolerated.
#   bench/compare_reference.sh [REF_COMMIT] [SPHERE_SIZES...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ref_commit=${1:-7c921fc}; shift || true
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
work=${COMPARE_DIR:-/tmp/harvo-compare}
mkdir -p "$work"

if [ ! -x "$work/ref/build/harvo" ]; then
  rm -rf "$work/ref"
  git -C "$root" worktree add --detach "$work/ref" "$ref_commit" >/dev/null
  # The reference build links the shared LAPACK; BLA_VENDOR=Generic and the
  # library path below make it Debian's reference one, the code that the
  # current build carries as its own copy, so that like is compared with like
  # whichever implementation the system selects.
  cmake -S "$work/ref" -B "$work/ref/build" -DHARVO_BUILD_TESTS=OFF -DHARVO_BUILD_BENCH=OFF \
        -DBLA_VENDOR=Generic >/dev/null
  cmake --build "$work/ref/build" -j"$(nproc)" --target harvo >/dev/null
fi
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target harvo >/dev/null

models=()
for n in "${sizes[@]}"; do
  python3 "$root/bench/make_model.py" sphere "$n" "$work/sphere-$n.m"; models+=("$work/sphere-$n.m")
done
python3 "$root/bench/make_model.py" torus 10000 "$work/torus.m"; models+=("$work/torus.m")
python3 "$root/bench/make_model.py" dupsphere 10000 "$work/dupsphere.m"; models+=("$work/dupsphere.m")
python3 "$root/bench/make_model.py" grid 2500 "$work/grid.m"; models+=("$work/grid.m")
models+=("$root/data/horse.m" "$root/data/face.m" "$root/data/mannequin2.m")

reference_lapack=/usr/lib/x86_64-linux-gnu/lapack:/usr/lib/x86_64-linux-gnu/blas
if readelf -d "$work/ref/build/harvo" | grep NEEDED | grep -Eq 'lib(openblas|blis|mkl)'; then
  echo "the reference build is linked to an optimised BLAS; remove $work/ref and run again"; exit 1
fi

# The stderr lines the current build may add (see the header), and both.
warning='^harvo: uneven sampling: .*; consider --adaptive$'
rim='^harvo: open surface: .*; --adaptive treats rims$'
added="$warning|$rim"
status=0
for m in "${models[@]}"; do
  name=$(basename "$m" .m)
  # Each build writes into a folder of its own under the same file names, so
  # that the console text (which names the files) can be compared too.
  for side in ref new; do
    mkdir -p "$work/$side-$name"
    if [ $side = ref ]; then bin="$work/ref/build/harvo"; else bin="$root/build/harvo"; fi
    (cd "$work/$side-$name" && LD_LIBRARY_PATH="$reference_lapack" "$bin" "$m" q.txt b.txt >out.txt 2>err.txt) &
  done
  wait
  for side in ref new; do
    for f in q b out err; do cp "$work/$side-$name/$f.txt" "$work/$name.$side.$f"; done
  done
  if [ "$name" = grid ]; then
    python3 - "$work/$name" <<'PY' || status=1
import sys
base = sys.argv[1]
def rows(path):
    with open(path) as f:
        return [l.split() for l in f]
a, b = rows(base + ".ref.q"), rows(base + ".new.q")
assert len(a) == len(b), "line counts differ"
worst = 0.0
for x, y in zip(a, b):
    assert x[:2] == y[:2], "pairs differ: %s %s" % (x, y)
    u, v = float(x[2]), float(y[2])
    worst = max(worst, abs(u - v) / max(abs(u), 1e-300))
ba = [float(t) for t in open(base + ".ref.b").read().split()]
bb = [float(t) for t in open(base + ".new.b").read().split()]
worst = max([worst] + [abs(u - v) / abs(u) for u, v in zip(ba, bb)])
print("grid: same pairs, largest relative difference %.3g" % worst)
assert worst <= 1e-12
PY
  elif cmp -s "$work/$name.ref.q" "$work/$name.new.q" && cmp -s "$work/$name.ref.b" "$work/$name.new.b" \
       && cmp -s "$work/$name.ref.out" "$work/$name.new.out" && cmp -s "$work/$name.ref.err" "$work/$name.new.err"; then
    echo "$name: Q, B and console text identical"
  elif cmp -s "$work/$name.ref.q" "$work/$name.new.q" && cmp -s "$work/$name.ref.b" "$work/$name.new.b" \
       && cmp -s "$work/$name.ref.out" "$work/$name.new.out" \
       && [ "$(grep -c "$warning" "$work/$name.new.err" || true)" -le 1 ] \
       && [ "$(grep -c "$rim" "$work/$name.new.err" || true)" -le 1 ] \
       && ! grep -Eq "$added" "$work/$name.ref.err" \
       && grep -Ev "$added" "$work/$name.new.err" | cmp -s "$work/$name.ref.err" -; then
    echo "$name: Q, B and console text identical, but for the added warning lines on stderr (tolerated):"
    grep -E "$added" "$work/$name.new.err" | sed 's/^/    /'
  else
    echo "$name: DIFFERENT"; status=1
  fi
done
exit $status
