#!/usr/bin/env bash
# pip install . from a copy of the source tree, as a user does it offline
# with Debian's Python packages:
#   tests/pip_install.sh SOURCE_DIR VERSION [PYTHON]
# copies SOURCE_DIR's files (git's tracked and untracked-but-not-ignored
# files when it is a git checkout, else all but build*/) into a temporary
# folder, makes a venv with --system-site-packages from PYTHON (default
# /usr/bin/python3, which has numpy and scipy), runs
# `pip install --no-build-isolation --no-index .` there, and then, from
# outside both trees, imports harvo from the venv, checks that
# harvo.__version__ is VERSION and computes the Laplacian of a small sphere.
# Exit status 0 only when all of that works; the folder is removed at the end.
set -euo pipefail

src=$(cd "$1" && pwd)
version=$2
python=${3:-/usr/bin/python3}

work=$(mktemp -d /tmp/harvo-pip-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"

if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1 &&
   [ "$(git -C "$src" rev-parse --show-toplevel)" = "$src" ]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [ -e "$src/$f" ] || continue  # deleted but not yet committed
      mkdir -p "$work/src/$(dirname "$f")"
      cp -p "$src/$f" "$work/src/$f"
    done
else
  (cd "$src" && tar --exclude='./build*' -cf - .) | (cd "$work/src" && tar -xf -)
fi

"$python" -m venv --system-site-packages "$work/venv"
# Offline: nothing may come from a package index.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation "$work/src"

cd "$work"
rm -rf "$work/src"  # the installed package must not need the source tree
"$work/venv/bin/python" - "$version" "$work/venv" <<'PY'
import os, sys
import numpy as np
import harvo

want, venv = sys.argv[1], sys.argv[2]
where = os.path.realpath(harvo.__file__)
assert where.startswith(os.path.realpath(venv)), "harvo imported from %s, not the venv" % where
assert harvo.__version__ == want, "harvo.__version__ is %r, expected %r" % (harvo.__version__, want)

# 200 points spread evenly over the unit sphere.
n = 200
k = np.arange(n) + 0.5
phi = np.arccos(1 - 2 * k / n)
theta = np.pi * (1 + 5 ** 0.5) * k
pts = np.c_[np.cos(theta) * np.sin(phi), np.sin(theta) * np.sin(phi), np.cos(phi)]
Q, B = harvo.laplacian(pts)
assert Q.shape == (n, n) and B.shape == (n,), (Q.shape, B.shape)
assert np.all(B > 0)
assert abs(np.asarray(Q.sum(axis=1)).ravel()).max() < 1e-9 * abs(Q).max()
print("harvo %s installed with pip in a venv: Q %dx%d with %d entries, sum(B) = %.4f"
      % (harvo.__version__, n, n, Q.nnz, B.sum()))
PY
