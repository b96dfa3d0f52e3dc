#!/usr/bin/python3
"""Runs harvo (default operator) on uniform random clouds and reports whether
the uneven-sampling line appears: it must not. Clouds: the unit sphere
(normalised Gaussian vectors), a torus (R = 1, r = 0.4, area-uniform) and an
open unit square, 1,000 / 10,000 / 100,000 points, seeds 1, 2, 3.

With --errors the spheres and squares are also measured (by harvo-eigs,
--eigs PATH, on 2 threads): the mean over the first ten non-zero
eigenvalues mu_k of -Q v = mu B v of |mu_k / mu_k(exact) - 1|, against
l(l + 1) on the unit sphere and pi^2 (a^2 + b^2) (Neumann) on the unit
square. The open-surface line ("harvo: open surface:") is shown when a run
prints it; it does not count as a warning here.

usage: uniform_silence.py [--harvo PATH] [--out DIR] [--workers N] [--errors [--eigs PATH]]
Exit status 1 when any run warns or fails.
"""
import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cloud(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "sphere":
        p = rng.normal(size=(n, 3))
        return p / np.linalg.norm(p, axis=1, keepdims=True)
    if kind == "square":
        return np.column_stack([rng.uniform(size=(n, 2)), np.zeros(n)])
    # torus: rejection on the area element (R + r cos v)
    R, r, out = 1.0, 0.4, []
    while sum(len(o) for o in out) < n:
        u, v = rng.uniform(0, 2 * np.pi, size=(2, 2 * n))
        ok = rng.uniform(0, R + r, size=2 * n) < R + r * np.cos(v)
        u, v = u[ok], v[ok]
        out.append(np.column_stack([(R + r * np.cos(v)) * np.cos(u),
                                    (R + r * np.cos(v)) * np.sin(u), r * np.sin(v)]))
    return np.concatenate(out)[:n]


def run(args, kind, n, seed):
    base = os.path.join(args.out, "%s-%d-%d" % (kind, n, seed))
    with open(base + ".m", "w") as f:
        for k, p in enumerate(cloud(kind, n, seed)):
            f.write("Vertex %d %.17g %.17g %.17g\n" % (k + 1, p[0], p[1], p[2]))
    r = subprocess.run([args.harvo, base + ".m", base + ".q", base + ".b"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    error = None
    if args.errors and r.returncode == 0 and kind in EXACT:
        error = spectrum_error(args.eigs, base + ".q", base + ".b", EXACT[kind])
    for ext in (".m", ".q", ".b"):
        os.remove(base + ext)
    err = r.stderr.decode().splitlines()
    lines = [l for l in err if l.startswith("harvo: uneven sampling")]
    rims = [l for l in err if l.startswith("harvo: open surface")]
    return kind, n, seed, r.returncode, lines, rims, error


# The first ten non-zero eigenvalues of the unit sphere and of the unit
# square with a free rim.
EXACT = {"sphere": [2.0] * 3 + [6.0] * 5 + [12.0] * 2,
         "square": [np.pi ** 2 * v for v in sorted(a * a + b * b for a in range(5)
                                                   for b in range(5))[1:11]]}


def spectrum_error(eigs, qpath, bpath, exact):
    """The mean |mu_k / exact_k - 1| over the ten non-zero mu_k that
    harvo-eigs finds for Q and B (the first of its 11 is the constant's 0)."""
    prefix = qpath + ".eigs"
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="2")
    r = subprocess.run([eigs, qpath, bpath, "11", prefix], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env)
    if r.returncode != 0:
        return None
    mu = np.sort(-np.loadtxt(prefix + ".eigenvalues.txt"))[1:]
    for ext in (".eigenvalues.txt", ".eigenvectors.txt"):
        os.remove(prefix + ext)
    return float(np.mean(np.abs(mu / np.array(exact) - 1)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--harvo", default=os.path.join(ROOT, "build", "harvo"))
    ap.add_argument("--out", default="/tmp/harvo-uniform-silence")
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--errors", action="store_true",
                    help="measure the spheres' and squares' spectra too (with harvo-eigs)")
    ap.add_argument("--eigs", default=os.path.join(ROOT, "build", "harvo-eigs"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    jobs = [(k, n, s) for k in ("sphere", "torus", "square") for n in (1000, 10000, 100000)
            for s in (1, 2, 3)]
    bad = 0
    with ThreadPoolExecutor(args.workers) as pool:
        for kind, n, seed, rc, lines, rims, error in pool.map(lambda j: run(args, *j), jobs):
            ok = rc == 0 and not lines
            bad += not ok
            print("%-6s %6d seed %d: %s%s%s" % (
                kind, n, seed, "silent" if ok else "rc %d %s" % (rc, " | ".join(lines)),
                "" if error is None else ", error %.1f %%" % (100 * error),
                "".join("; " + l for l in rims)))
            sys.stdout.flush()
    print("machine load (1, 5, 15 min):", os.getloadavg(), "cores:", os.cpu_count())
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
