#!/usr/bin/env python3
"""Times harvo.laplacian against running the harvo program and reading its
files back, with harvo.load and with numpy's text reader.

usage: PYTHONPATH=<build>/python python3 bench/python_bench.py [N ...]
           [--harvo PATH] [--no-loadtxt] [--dir DIR]

N: point counts (default 100000); the cloud is a seeded uniform sample of
the unit sphere. --harvo: the program (default $HARVO_BINARY, else
build/harvo). --no-loadtxt: skip np.loadtxt (minutes on big files).
--dir: where the model and result files go (default a temporary folder,
removed afterwards).
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import harvo

ROOT = Path(__file__).resolve().parents[1]


def unit_sphere(n, seed=42):
    p = np.random.default_rng(seed).normal(size=(n, 3))
    return p / np.linalg.norm(p, axis=1, keepdims=True)


def write_m(path, points):
    with open(path, "w") as f:
        for k in range(0, len(points), 100_000):
            block = points[k:k + 100_000]
            f.write("".join("Vertex %d %.17g %.17g %.17g\n" % (k + r + 1, *p)
                            for r, p in enumerate(block)))


def numpy_load(q_path, b_path):
    b = np.loadtxt(b_path, ndmin=1)
    i, j, w = np.loadtxt(q_path, ndmin=2, unpack=True)
    n = b.size
    return sp.coo_matrix((w, (i.astype(int) - 1, j.astype(int) - 1)), shape=(n, n)).tocsr(), b


def timed(f, *args, **kwargs):
    t = time.perf_counter()
    out = f(*args, **kwargs)
    return out, time.perf_counter() - t


def peak_gib(who):
    return resource.getrusage(who).ru_maxrss / 2.0 ** 20  # ru_maxrss is in KiB


def bench(n, program, folder, loadtxt):
    points = unit_sphere(n)
    model, q, b = folder / ("sphere%d.m" % n), folder / "q.txt", folder / "b.txt"
    write_m(model, points)

    (Q, B), t_lap = timed(harvo.laplacian, points)
    print("n = %d: Q %d x %d, %d stored entries" % (n, n, n, Q.nnz))
    print("  harvo.laplacian                %8.2f s   (peak memory of this process so far %.2f GiB)"
          % (t_lap, peak_gib(resource.RUSAGE_SELF)))
    del Q, B

    done, t_run = timed(subprocess.run, [program, str(model), str(q), str(b)],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("harvo failed: " + done.stderr)
    size = (q.stat().st_size + b.stat().st_size) / 2.0 ** 30
    print("  harvo program (writes files)   %8.2f s   (%.2f GiB of files, peak %.2f GiB)"
          % (t_run, size, peak_gib(resource.RUSAGE_CHILDREN)))
    (Ql, Bl), t_load = timed(harvo.load, q, b)
    print("  + harvo.load                   %8.2f s   total %8.2f s" % (t_load, t_run + t_load))
    if loadtxt:
        (Qn, Bn), t_np = timed(numpy_load, q, b)
        same = (Qn != Ql).nnz == 0 and np.array_equal(Bn, Bl)
        print("  + np.loadtxt                   %8.2f s   total %8.2f s   (same matrices as harvo.load: %s)"
              % (t_np, t_run + t_np, same))
    for path in (model, q, b):
        path.unlink()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("n", nargs="*", type=int, default=[100_000])
    ap.add_argument("--harvo", default=os.environ.get("HARVO_BINARY", str(ROOT / "build" / "harvo")))
    ap.add_argument("--no-loadtxt", action="store_true")
    ap.add_argument("--dir")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        for n in args.n:
            bench(n, args.harvo, Path(folder), not args.no_loadtxt)


if __name__ == "__main__":
    main()
