#!/usr/bin/env python3
"""Writes seeded test clouds as M models: harvo's benchmark and comparison inputs.

usage: make_model.py KIND N OUT.m [SEED]
KIND: sphere (uniform on the unit sphere), torus (R = 1, r = 0.3),
      dupsphere (a sphere whose every 50th vertex is repeated),
      grid (a regular flat sqrt(N) x sqrt(N) grid with unit spacing)
"""
import math
import random
import sys


def sphere(n, rng):
    pts = []
    while len(pts) < n:
        x, y, z = rng.gauss(0, 1), rng.gauss(0, 1), rng.gauss(0, 1)
        r = math.sqrt(x * x + y * y + z * z)
        if r > 1e-12:
            pts.append((x / r, y / r, z / r))
    return pts


def torus(n, rng):
    pts = []
    while len(pts) < n:  # area-uniform by rejection on the tube angle
        u, v = rng.uniform(0, 2 * math.pi), rng.uniform(0, 2 * math.pi)
        if rng.uniform(0, 1.3) <= 1 + 0.3 * math.cos(v):
            w = 1 + 0.3 * math.cos(v)
            pts.append((w * math.cos(u), w * math.sin(u), 0.3 * math.sin(v)))
    return pts


def main():
    kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 42)
    if kind == "sphere":
        pts = sphere(n, rng)
    elif kind == "torus":
        pts = torus(n, rng)
    elif kind == "dupsphere":
        pts = sphere(n, rng)
        pts += [pts[k] for k in range(0, n, 50)]
    elif kind == "grid":
        m = int(round(math.sqrt(n)))
        pts = [(float(a), float(b), 0.0) for a in range(m) for b in range(m)]
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "w") as f:
        for k, p in enumerate(pts):
            f.write("Vertex %d %.17g %.17g %.17g\n" % (k + 1, p[0], p[1], p[2]))


if __name__ == "__main__":
    main()
