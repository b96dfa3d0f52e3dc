#!/usr/bin/env bash
# harvo's LAPACK is its own: the programs and the Python extension given as
# arguments have no dynamic dependency on a shared LAPACK or BLAS and neither
# import nor export dspev_ and the other routines harvo calls. Then, when the
# machine has other LAPACK implementations (OpenBLAS, BLIS), harvo runs with
# each of them first on the library path and must write the stored bytes of
# the 150-point sphere every time.
#   private_lapack.sh EXPECTED_DIR HARVO [BINARY_OR_MODULE...]
set -euo pipefail
expected=$1; harvo=$2; shift 2
status=0

for bin in "$harvo" "$@"; do
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -Eq '^lib(lapack|blas|openblas|blis|cblas|mkl)' <<<"$needed"; then
    echo "FAIL: $bin needs a shared LAPACK/BLAS: $(grep -E '^lib(lapack|blas|openblas|blis|cblas|mkl)' <<<"$needed" | tr '\n' ' ')"
    status=1
  fi
  if nm -D "$bin" | grep -Eq ' (dspev|dgetrf|dgeev|dgemv)_$'; then
    echo "FAIL: $bin has LAPACK/BLAS routines in its dynamic symbol table:"
    nm -D "$bin" | grep -E ' (dspev|dgetrf|dgeev|dgemv)_$'
    status=1
  fi
done

work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
gzip -dc "$expected/sphere150.q.gz" > "$work/want.q"
tried=0
for impl in /usr/lib/x86_64-linux-gnu/openblas-pthread /usr/lib/x86_64-linux-gnu/openblas-openmp \
            /usr/lib/x86_64-linux-gnu/blis-pthread /usr/lib/x86_64-linux-gnu/blis-openmp \
            /usr/lib/x86_64-linux-gnu/lapack; do
  [ -e "$impl/liblapack.so.3" ] || [ -e "$impl/libblas.so.3" ] || continue
  # A folder whose liblapack.so.3 and libblas.so.3 are this implementation's,
  # as the alternatives system would select them.
  lib="$work/lib-$(basename "$impl")"; mkdir -p "$lib"
  for f in liblapack.so.3 libblas.so.3; do
    if [ -e "$impl/$f" ]; then ln -s "$impl/$f" "$lib/$f"
    else ln -s "/usr/lib/x86_64-linux-gnu/blas/$f" "$lib/$f"; fi
  done
  out="$work/out-$(basename "$impl")"; mkdir -p "$out"
  if ! LD_LIBRARY_PATH="$lib" "$harvo" "$expected/sphere150.m" "$out/q" "$out/b" >/dev/null 2>"$out/err"; then
    echo "FAIL: harvo failed with $(basename "$impl") on the library path:"; cat "$out/err"; status=1; continue
  fi
  if cmp -s "$out/q" "$work/want.q" && cmp -s "$out/b" "$expected/sphere150.b"; then
    echo "same bytes with $(basename "$impl") first on the library path"
  else
    echo "FAIL: other bytes with $(basename "$impl") first on the library path"; status=1
  fi
  tried=$((tried + 1))
done
echo "$tried LAPACK implementation(s) tried on the library path"
exit $status
