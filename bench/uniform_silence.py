#!/usr/bin/python3
"""Runs harvo (default operator) on uniform random clouds and reports whether
the uneven-sampling line appears: it must not. Clouds: the unit sphere
(normalised Gaussian vectors), a torus (R = 1, r = 0.4, area-uniform) and an
open unit square, 1,000 / 10,000 / 100,000 points, seeds 1, 2, 3.

usage: uniform_silence.py [--harvo PATH] [--out DIR] [--workers N]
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
    for ext in (".m", ".q", ".b"):
        os.remove(base + ext)
    lines = [l for l in r.stderr.decode().splitlines() if l.startswith("harvo: uneven sampling")]
    return kind, n, seed, r.returncode, lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--harvo", default=os.path.join(ROOT, "build", "harvo"))
    ap.add_argument("--out", default="/tmp/harvo-uniform-silence")
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    jobs = [(k, n, s) for k in ("sphere", "torus", "square") for n in (1000, 10000, 100000)
            for s in (1, 2, 3)]
    bad = 0
    with ThreadPoolExecutor(args.workers) as pool:
        for kind, n, seed, rc, lines in pool.map(lambda j: run(args, *j), jobs):
            ok = rc == 0 and not lines
            bad += not ok
            print("%-6s %6d seed %d: %s" % (kind, n, seed, "silent" if ok else
                                             "rc %d %s" % (rc, " | ".join(lines))))
            sys.stdout.flush()
    print("machine load (1, 5, 15 min):", os.getloadavg(), "cores:", os.cpu_count())
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
