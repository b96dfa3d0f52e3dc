#!/usr/bin/python3
"""Study of Laplace operators for unevenly sampled clouds (a prototype, not harvo).

Builds the default heat-kernel operator and candidate operators for uneven
sampling on the same points, solves -Q v = mu B v near 0 with scipy, and
compares the spectrum with the exact one (unit sphere: l(l+1)) or with the
cotangent Laplacian of a mesh. B comes from harvo's own B file (the program is
run on an M model of the points); candidates that need another diagonal say so.

usage: adaptive_study.py [--harvo PATH] [--out DIR] COMMAND
COMMAND:
  check    reproduce harvo's Q on a small sphere and compare with its Q file
  spheres  uniform and uneven spheres of 20,000 points, every candidate
  meshes   horse (midpoint-subdivided twice), face, mannequin2 against the
           cotangent spectrum of each mesh
  warn     unevenness figures on uniform and uneven clouds and the models
  sweep    default and chosen operator on spheres with the lower half kept
           with probability 0.5, 0.25, 0.1, with the warning's figures
  cpp      the C++ operators themselves: harvo and harvo --adaptive (with
           --normals also harvo --adaptive --normals) on the
           uniform and uneven spheres of 20,000 points and on the meshes,
           spectra from their Q and B files, neighbours per point, wall time
           and the warning line of the default run
  horse    where --adaptive misses on the subdivided horse: its μ1..μ10
           against the cotangent ones, the share of each mode's energy
           carried by pairs that are far apart on the mesh (short circuits
           across nearly touching parts), and variants applied to the C++
           operator's own Q and B (areas repaired locally or taken from the
           mesh, a per-row second-moment normalisation, pairs dropped by
           their elevation above the tangent planes, and the same with the
           mesh's geodesic distances as an oracle)
  all      all of the above (cpp and horse excepted)

Candidates (CANDIDATES below; --only PREFIX... picks some): the default
operator; a: width per pair h_ij^2 = h_i h_j with h_i a multiple of the local
spacing s_i; b: variable-bandwidth diffusion map with a kernel-sum B; c: one
global width from a high percentile of s_i; d: a with each point's second
moment calibrated; d': h_i the distance to the 16th nearest point (the
operator chosen in docs/adaptive_operator.md); e, g: a and d' with large
cells of B cut; f: row-local pair cut rho min(h_i, h_j); h: d' with the
second-moment calibration; k: d' with a fourth-order kernel; l: d' with
the widths' slope limited (the C++ operator's second round also changes B,
which these prototypes take from harvo's default run: see the cpp command).

Clouds (seeded, numpy default_rng):
  uniform sphere: n points, normalised standard normal vectors.
  uneven sphere: draw uniform sphere points in batches; keep every point with
  z >= 0 and a point with z < 0 with probability 0.1; stop at n kept points.
  The lower half is then sampled 10x more sparsely (about n/11 points there).
"""
import argparse
import multiprocessing
import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, eigsh, splu
from scipy.spatial import cKDTree

# The mesh side of the yardstick, shared with the corpus study.
from accuracy_study import cotangent, midpoint_subdivide

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RHO = 3.0

# --------------------------------------------------------------------------
# clouds and files


def uniform_sphere(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 3))
    return x / np.linalg.norm(x, axis=1)[:, None]


def uneven_sphere(n, seed, keep=0.1):
    rng = np.random.default_rng(seed)
    out, total = [], 0
    while total < n:
        x = rng.standard_normal((4 * n, 3))
        x /= np.linalg.norm(x, axis=1)[:, None]
        ok = (x[:, 2] >= 0) | (rng.random(len(x)) < keep)
        out.append(x[ok])
        total += ok.sum()
    return np.concatenate(out)[:n]


def uniform_torus(n, seed, R=1.0, r=0.3):
    rng = np.random.default_rng(seed)
    pts = []
    while sum(len(p) for p in pts) < n:
        u = rng.uniform(0, 2 * np.pi, 4 * n)
        v = rng.uniform(0, 2 * np.pi, 4 * n)
        ok = rng.uniform(0, 1 + r / R, 4 * n) <= 1 + (r / R) * np.cos(v)
        u, v = u[ok], v[ok]
        w = R + r * np.cos(v)
        pts.append(np.c_[w * np.cos(u), w * np.sin(u), r * np.sin(v)])
    return np.concatenate(pts)[:n]


def uniform_plane(n, seed):
    rng = np.random.default_rng(seed)
    return np.c_[rng.random((n, 2)), np.zeros(n)]


def write_m(path, X, faces=None):
    with open(path, "w") as f:
        for k, p in enumerate(X):
            f.write("Vertex %d %.17g %.17g %.17g\n" % (k + 1, p[0], p[1], p[2]))
        if faces is not None:
            for k, t in enumerate(faces):
                f.write("Face %d %d %d %d\n" % (k + 1, t[0] + 1, t[1] + 1, t[2] + 1))


def read_m(path):
    verts, ids, faces = [], {}, []
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "Vertex":
                ids[int(w[1])] = len(verts)
                verts.append([float(w[2]), float(w[3]), float(w[4])])
            elif w[0] == "Face":
                faces.append([int(w[2]), int(w[3]), int(w[4])])
    F = np.array([[ids[v] for v in t] for t in faces], dtype=np.int64)
    return np.array(verts), F


def run_harvo(harvo, X, workdir, name, want_q=False):
    """harvo's B (and Q when asked) for the points X; its console text discarded."""
    m = os.path.join(workdir, name + ".m")
    q = os.path.join(workdir, name + ".q")
    b = os.path.join(workdir, name + ".b")
    write_m(m, X)
    t0 = time.perf_counter()
    subprocess.run([harvo, m, q, b], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    secs = time.perf_counter() - t0
    with open(b) as f:
        B = np.array(f.read().split(), dtype=float)
    Q = None
    if want_q:
        t = np.loadtxt(q)
        Q = (t[:, 0].astype(np.int64) - 1, t[:, 1].astype(np.int64) - 1, t[:, 2])
    return B, Q, secs


# --------------------------------------------------------------------------
# spacing and neighbourhoods


def local_spacing(tree, X, k=10):
    """Per point: the mean distance to its k nearest points, itself included."""
    d, _ = tree.query(X, k=k)
    return d.mean(axis=1)


def pairs_within(tree, X, radius):
    """All ordered pairs i != j with |x_i - x_j| < radius_i (radius per point)."""
    lists = tree.query_ball_point(X, radius, return_sorted=False)
    counts = np.fromiter((len(l) for l in lists), dtype=np.int64, count=len(lists))
    I = np.repeat(np.arange(len(X)), counts)
    J = np.fromiter((j for l in lists for j in l), dtype=np.int64, count=counts.sum())
    keep = I != J
    I, J = I[keep], J[keep]
    d2 = ((X[I] - X[J]) ** 2).sum(axis=1)
    return I, J, d2


def symmetric_pairs(tree, X, h, rho=RHO, cut="geo"):
    """Pairs of the per-pair width h_ij^2 = h_i h_j.

    cut "geo": |x_i - x_j| < rho h_ij (found from the side of the larger h);
    cut "min": |x_i - x_j| < rho min(h_i, h_j) (found from both sides).
    """
    I, J, d2 = pairs_within(tree, X, rho * h)
    hij2 = h[I] * h[J]
    if cut == "geo":
        keep = d2 < rho * rho * hij2
        I, J, d2 = I[keep], J[keep], d2[keep]
        # A pair found only from one side (the larger h) is added the other way.
        A = sp.coo_matrix((np.ones(len(I)), (I, J)), shape=(len(X), len(X))).tocsr()
        A = A + A.T
        A = A.tocoo()
        I, J = A.row.astype(np.int64), A.col.astype(np.int64)
        d2 = ((X[I] - X[J]) ** 2).sum(axis=1)
    else:
        hmin = np.minimum(h[I], h[J])
        keep = d2 < rho * rho * hmin * hmin
        I, J, d2 = I[keep], J[keep], d2[keep]
    return I, J, d2


def assemble(n, I, J, w, B):
    """Q_ij = w_ij B_i B_j off the diagonal, the diagonal making rows sum to zero."""
    S = w * B[I] * B[J]
    Q = sp.coo_matrix((S, (I, J)), shape=(n, n)).tocsr()
    Q = Q - sp.diags(np.asarray(Q.sum(axis=1)).ravel())
    return Q.tocsr()


def gauss_weight(d2, hij2):
    return np.exp(-d2 / hij2) / (np.pi * hij2 * hij2 / 4.0)


# --------------------------------------------------------------------------
# operators: each returns (Q, B, neighbours per point)


def op_default(X, B, tree, s):
    h = 2.0 * s.mean()
    I, J, d2 = pairs_within(tree, X, np.full(len(X), RHO * h))
    return assemble(len(X), I, J, gauss_weight(d2, h * h), B), B, len(I) / len(X)


def op_global(X, B, tree, s, pct=90):
    """(c) one width from the sparse regions: twice a high percentile of s."""
    h = 2.0 * np.percentile(s, pct)
    I, J, d2 = pairs_within(tree, X, np.full(len(X), RHO * h))
    return assemble(len(X), I, J, gauss_weight(d2, h * h), B), B, len(I) / len(X)


def op_pair(X, B, tree, s, factor=2.0, cut="geo", smooth=False, rho=RHO):
    """(a) h_ij^2 = h_i h_j, h_i = factor * s_i, Voronoi B, no further correction."""
    h = factor * s
    if smooth:
        _, nb = tree.query(X, k=10)
        h = factor * s[nb].mean(axis=1)
    I, J, d2 = symmetric_pairs(tree, X, h, cut=cut, rho=rho)
    return assemble(len(X), I, J, gauss_weight(d2, h[I] * h[J]), B), B, len(I) / len(X)


def op_moment(X, B, tree, s, factor=2.0, cut="geo", knn=0, clamp=None):
    """(d) (a) with each point's discrete second moment calibrated.

    c_i = (1/4) sum_j B_j w_ij |x_i - x_j|^2 is 1 in the continuum limit (the
    exact second moment of the normalised kernel is 4); w_ij / sqrt(c_i c_j)
    corrects the local quadrature of the Dirichlet energy.
    """
    h = factor * s
    if knn:
        h = tree.query(X, k=knn + 1)[0][:, -1]
    I, J, d2 = symmetric_pairs(tree, X, h, cut=cut)
    w = gauss_weight(d2, h[I] * h[J])
    c = np.bincount(I, weights=B[J] * w * d2, minlength=len(X)) / 4.0
    c[c <= 0] = 1.0
    if clamp is not None:
        c = np.clip(c, clamp[0], clamp[1])
    w = w / np.sqrt(c[I] * c[J])
    return assemble(len(X), I, J, w, B), B, len(I) / len(X)


def op_vbdm(X, B, tree, s, factor=2.0):
    """(b) variable-bandwidth diffusion map, no Voronoi areas.

    K_ij = exp(-d^2 / (h_i h_j)) with h_i = factor * s_i (bandwidth proportional
    to q^(-1/2) in two dimensions, s_i being a k-nearest-neighbour density
    estimate); the Laplace-Beltrami choice of the normalisation exponent for
    beta = -1/2, m = 2 is alpha = 0. The generator (4 / h_i^2) (P - I), with
    P = D^-1 K, is written as Q = K - diag(K 1) and B_i = (h_i^2/4) D_i,
    rescaled together so that sum B equals sum of the Voronoi areas.
    """
    h = factor * s
    I, J, d2 = symmetric_pairs(tree, X, h)
    K = np.exp(-d2 / (h[I] * h[J]))
    D = np.bincount(I, weights=K, minlength=len(X)) + 1.0  # the point itself
    Bv = h * h / 4.0 * D
    scale = B.sum() / Bv.sum()
    Q = sp.coo_matrix((K * scale, (I, J)), shape=(len(X), len(X))).tocsr()
    Q = Q - sp.diags(np.asarray(Q.sum(axis=1)).ravel())
    return Q.tocsr(), Bv * scale, len(I) / len(X)


def clip_areas(B, s, factor=2.5):
    """Rim cells cut: B_i <= factor * median(B / s^2) * s_i^2.

    A cell that reaches out of the sampled surface (a rim point whose
    neighbours lie on one side) is bounded only by far points; cutting it at a
    few times the area that the point's own spacing implies leaves interior
    cells, even in a sparse region, as they are.
    """
    kappa = factor * np.median(B / (s * s))
    return np.minimum(B, kappa * s * s)


def op_pair_clip(X, B, tree, s, factor=2.0, cut="geo", rho=RHO):
    """(e) (a) with the rim cells of B cut (clip_areas)."""
    return op_pair(X, clip_areas(B, s), tree, s, factor, cut=cut, rho=rho)


def op_knn(X, B, tree, s, k=16, clip=0.0):
    """(d') width per point from the k-th nearest point, h_ij^2 = h_i h_j.

    k counts the other points (the point itself is not one of the k); with
    clip, the rim cells of B are cut as in (e)."""
    d, _ = tree.query(X, k=k + 1)
    h = d[:, -1]
    if clip:
        B = clip_areas(B, s, clip)
    I, J, d2 = symmetric_pairs(tree, X, h)
    return assemble(len(X), I, J, gauss_weight(d2, h[I] * h[J]), B), B, len(I) / len(X)


def op_quartic(X, B, tree, s, k=16):
    """(k) d' with the fourth-order kernel (3 - s) e^-s, s = d^2 / (h_i h_j).

    Same second moment as the Gaussian and a zero fourth one, so the h^2
    term of the kernel's bias vanishes; its weights are negative beyond
    sqrt(3) h_ij, so -Q is no longer a graph Laplacian."""
    h = tree.query(X, k=k + 1)[0][:, -1]
    I, J, d2 = symmetric_pairs(tree, X, h)
    t = h[I] * h[J]
    w = (3.0 - d2 / t) * np.exp(-d2 / t) / (np.pi * t * t / 4.0)
    return assemble(len(X), I, J, w, B), B, len(I) / len(X)


def slope_limited(X, tree, h, slope, mode="max"):
    """h_i = max(h_i, h_j - slope d_ij) over d_ij < 3 h_i until stable
    (mode "min": h_i = min(h_i, h_j + slope d_ij), narrowing instead)."""
    h = h.copy()
    while True:
        I, J, d2 = pairs_within(tree, X, RHO * h)
        new = h.copy()
        if mode == "max":
            np.maximum.at(new, I, h[J] - slope * np.sqrt(d2))
        else:
            np.minimum.at(new, I, h[J] + slope * np.sqrt(d2))
        if np.array_equal(new, h):
            return h
        h = new


def op_knn_slope(X, B, tree, s, k=16, slope=0.5, mode="max"):
    """(l) d' with the widths' slope limited (slope_limited)."""
    h = slope_limited(X, tree, tree.query(X, k=k + 1)[0][:, -1], slope, mode)
    I, J, d2 = symmetric_pairs(tree, X, h)
    return assemble(len(X), I, J, gauss_weight(d2, h[I] * h[J]), B), B, len(I) / len(X)


# --------------------------------------------------------------------------
# spectra


def spectrum(Q, B, count):
    """The smallest `count` mu of -Q v = mu B v (shift-invert just below 0).

    -Q - sigma B is positive definite for sigma < 0; it is factorised once with
    a symmetric ordering (much less fill than the default column ordering).
    """
    A = (-Q).tocsc()
    M = sp.diags(B).tocsc()
    sigma = -1e-6 * np.median(A.diagonal() / B)
    lu = splu((A - sigma * M).tocsc(), permc_spec="MMD_AT_PLUS_A",
              options=dict(SymmetricMode=True))
    op = LinearOperator(A.shape, matvec=lu.solve, dtype=float)
    vals = eigsh(A, k=count, M=M, sigma=sigma, OPinv=op, which="LM",
                 return_eigenvectors=False)
    return np.sort(vals)


SPHERE = np.array([2.0] * 3 + [6.0] * 5 + [12.0] * 7)


def sphere_errors(mu):
    """Relative errors of mu_1..mu_15 (mu_0 dropped) against l(l+1)."""
    e = np.abs(mu[1:16] - SPHERE) / SPHERE
    return e.mean(), e.max()


def mesh_spectrum(V, F, count):
    L, area = cotangent(V, F)
    return spectrum(-L, area, count)


# --------------------------------------------------------------------------
# commands

CANDIDATES = [
    ("default (h = 2 avg)", lambda X, B, t, s: op_default(X, B, t, s)),
    ("a: pair h_i=2 s_i", lambda X, B, t, s: op_pair(X, B, t, s, 2.0)),
    ("a: pair h_i=2 s_i, min cut", lambda X, B, t, s: op_pair(X, B, t, s, 2.0, cut="min")),
    ("a: pair h_i=2.5 s_i", lambda X, B, t, s: op_pair(X, B, t, s, 2.5)),
    ("a: pair h_i=2 smoothed s", lambda X, B, t, s: op_pair(X, B, t, s, 2.0, smooth=True)),
    ("b: vbdm alpha=0 (B kernel)", lambda X, B, t, s: op_vbdm(X, B, t, s, 2.0)),
    ("b: vbdm alpha=0, h_i=2.5 s_i", lambda X, B, t, s: op_vbdm(X, B, t, s, 2.5)),
    ("c: global h = 2 p90(s)", lambda X, B, t, s: op_global(X, B, t, s, 90)),
    ("c: global h = 2 p99(s)", lambda X, B, t, s: op_global(X, B, t, s, 99)),
    ("d: pair + 2nd moment, 2 s_i", lambda X, B, t, s: op_moment(X, B, t, s, 2.0)),
    ("d: pair + 2nd moment, 2.5 s_i", lambda X, B, t, s: op_moment(X, B, t, s, 2.5)),
    ("e: pair 2 s_i + rim clip of B", lambda X, B, t, s: op_pair_clip(X, B, t, s, 2.0)),
    ("e: pair 2.5 s_i + rim clip of B", lambda X, B, t, s: op_pair_clip(X, B, t, s, 2.5)),
    ("f: pair 2 s_i, min cut 3.5 + clip", lambda X, B, t, s: op_pair_clip(X, B, t, s, 2.0, "min", 3.5)),
    ("d': pair, h_i = 16th-nn dist", lambda X, B, t, s: op_knn(X, B, t, s, 16)),
    ("h: 16th-nn width + 2nd moment", lambda X, B, t, s: op_moment(X, B, t, s, knn=16)),
    ("h: 16th-nn width + 2nd moment in [0.8, 1.25]",
     lambda X, B, t, s: op_moment(X, B, t, s, knn=16, clamp=(0.8, 1.25))),
    ("g: 16th-nn width + rim clip", lambda X, B, t, s: op_knn(X, B, t, s, 16, clip=2.5)),
    ("g: 16th-nn width + rim clip 4", lambda X, B, t, s: op_knn(X, B, t, s, 16, clip=4.0)),
    ("g: 24th-nn width + rim clip", lambda X, B, t, s: op_knn(X, B, t, s, 24, clip=2.5)),
    ("k: 16th-nn width, 4th-order kernel", lambda X, B, t, s: op_quartic(X, B, t, s, 16)),
    ("k: 20th-nn width, 4th-order kernel", lambda X, B, t, s: op_quartic(X, B, t, s, 20)),
    ("k: 24th-nn width, 4th-order kernel", lambda X, B, t, s: op_quartic(X, B, t, s, 24)),
    ("l: 16th-nn width, slope <= 0.5 (raise)", lambda X, B, t, s: op_knn_slope(X, B, t, s)),
    ("l: 16th-nn width, slope <= 0.5 (narrow)",
     lambda X, B, t, s: op_knn_slope(X, B, t, s, mode="min")),
]


_JOB = {}


def _one(k):
    X, B = _JOB["X"], _JOB["B"]
    name, make = CANDIDATES[k]
    t0 = time.perf_counter()
    tree = cKDTree(X)
    s = local_spacing(tree, X)
    Q, Bq, nb = make(X, B, tree, s)
    t1 = time.perf_counter()
    mu = spectrum(Q, Bq, 16)
    t2 = time.perf_counter()
    return name, mu, nb, t1 - t0, t2 - t1


def evaluate(X, B, names=None, log=print, workers=4):
    """Every candidate (or those whose name starts with one of `names`) on X.

    Returns (name, mu, neighbours per point, build seconds, eigsh seconds);
    the build time includes the tree and the spacing. The candidates run in
    `workers` processes at a time.
    """
    pick = [k for k, (name, _) in enumerate(CANDIDATES)
            if not names or any(name.startswith(p) for p in names)]
    _JOB["X"], _JOB["B"] = X, B
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        rows = pool.map(_one, pick, chunksize=1)
    for name, mu, nb, tb, te in rows:
        log("  %-32s nb/pt %7.1f  build %6.2fs  eigsh %6.2fs" % (name, nb, tb, te))
    return rows


def cmd_check(args):
    X = uniform_sphere(2000, 7)
    B, (I, J, S), _ = run_harvo(args.harvo, X, args.out, "check", want_q=True)
    tree = cKDTree(X)
    s = local_spacing(tree, X)
    Q, _, _ = op_default(X, B, tree, s)
    H = sp.coo_matrix((S, (I, J)), shape=Q.shape).tocsr()
    D = (H - Q).tocoo()
    big = np.abs(D.data).max()
    rel = np.abs(D.data) / np.abs(H.tocsr()[D.row, D.col]).A1.clip(1e-300)
    print("check: 2000-point sphere, harvo Q nnz %d, prototype nnz %d" % (H.nnz, Q.nnz))
    print("  max |harvo - prototype| = %.3g (largest |Q| %.3g); max relative %.3g"
          % (big, np.abs(H.data).max(), rel.max()))
    only = (abs(H) > 0).astype(int) - (abs(Q) > 0).astype(int)
    print("  pairs in one only: %d" % abs(only).sum())
    print("  sum B = %.6f (4 pi = %.6f)" % (B.sum(), 4 * np.pi))


def cmd_spheres(args):
    out = []
    clouds = (("uniform sphere 20,000", lambda: uniform_sphere(20000, 1)),
              ("uneven sphere 20,000 (lower half 10x sparser)", lambda: uneven_sphere(20000, 2)))
    for label, make in clouds:
        if args.cloud and not label.startswith(args.cloud):
            continue
        X = make()
        B, _, secs = run_harvo(args.harvo, X, args.out, "sph")
        print("%s: %d in lower half, sum B / 4 pi = %.4f, harvo %.2f s"
              % (label, (X[:, 2] < 0).sum(), B.sum() / (4 * np.pi), secs))
        for name, mu, nb, tb, te in evaluate(X, B, args.only, workers=args.workers):
            m, x = sphere_errors(mu)
            out.append((label, name, m, x, nb, tb))
            print("    %-32s mean %6.2f %%  max %6.2f %%" % (name, 100 * m, 100 * x))
        sys.stdout.flush()
    print("\n| cloud | operator | mean | max | neighbours/pt | build s |")
    print("|---|---|---|---|---|---|")
    for label, name, m, x, nb, tb in out:
        print("| %s | %s | %.2f %% | %.2f %% | %.1f | %.2f |" % (label, name, 100 * m, 100 * x, nb, tb))


def cmd_meshes(args):
    cases = []
    V, F = read_m(os.path.join(ROOT, "data", "horse.m"))
    cases.append(("horse (2,972)", V, F))
    V2, F2 = midpoint_subdivide(*midpoint_subdivide(V, F))
    cases.append(("horse subdivided twice", V2, F2))
    for name in ("face", "mannequin2"):
        V, F = read_m(os.path.join(ROOT, "data", name + ".m"))
        cases.append((name, V, F))
    for label, V, F in cases:
        ref = mesh_spectrum(V, F, 11)[1:11]
        B, _, secs = run_harvo(args.harvo, V, args.out, "mesh")
        print("%s: %d vertices, %d faces; sum B / mesh area = %.4f"
              % (label, len(V), len(F), B.sum() / cotangent(V, F)[1].sum()))
        for name, mu, nb, tb, te in evaluate(V, B, args.only, log=lambda *a: None, workers=args.workers):
            r = mu[1:11] / ref
            print("    %-32s nb/pt %6.1f  ratio %.2f..%.2f  max|1-r| %5.1f %%"
                  % (name, nb, r.min(), r.max(), 100 * np.abs(1 - r).max()))
        sys.stdout.flush()


def unevenness(X, B=None):
    """The figures a warning could use, for the default width h = 2 avg."""
    tree = cKDTree(X)
    s = local_spacing(tree, X)
    h = 2 * s.mean()
    counts = np.array([len(l) - 1 for l in tree.query_ball_point(X, h, return_sorted=False)])
    p = np.percentile(s, [10, 50, 90, 99])
    few = counts < 5
    a = s * s if B is None else B
    # area-weighted percentiles of the spacing (each point weighted by its area)
    order = np.argsort(s)
    cum = np.cumsum(a[order]) / a.sum()
    q10, q90 = s[order][np.searchsorted(cum, 0.1)], s[order][np.searchsorted(cum, 0.9)]
    return dict(p90_p10=p[2] / p[0], p99_p50=p[3] / p[1], area_q90_q10=q90 / q10,
                few_pts=few.mean(), few_area=a[few].sum() / a.sum(),
                min_count=counts.min(), med_count=np.median(counts))


def cmd_warn(args):
    rows = []
    for n in (200, 500, 1000, 10000, 100000):
        for seed in (1, 2, 3):
            rows.append(("uniform sphere %d s%d" % (n, seed), uniform_sphere(n, seed), None))
            rows.append(("uniform torus %d s%d" % (n, seed), uniform_torus(n, seed), None))
            rows.append(("uniform plane %d s%d" % (n, seed), uniform_plane(n, seed), None))
    for n in (5000, 20000):
        for keep in (0.5, 0.25, 0.1):
            rows.append(("uneven sphere %d keep %.2f" % (n, keep), uneven_sphere(n, 2, keep), None))
    V, F = read_m(os.path.join(ROOT, "data", "horse.m"))
    rows.append(("horse", V, None))
    rows.append(("horse subdivided twice", midpoint_subdivide(*midpoint_subdivide(V, F))[0], None))
    for name in ("face", "mannequin2"):
        rows.append((name, read_m(os.path.join(ROOT, "data", name + ".m"))[0], None))
    print("| cloud | p90/p10 | p99/p50 | area q90/q10 | pts <5 in h | area <5 in h | min | median |")
    print("|---|---|---|---|---|---|---|---|")
    for label, X, B in rows:
        # harvo's own areas; for the 100,000-point clouds s_i^2 stands in for
        # them (the same weights up to a factor where the sampling is even)
        if len(X) <= 50000:
            B = run_harvo(args.harvo, X, args.out, "warn")[0]
        u = unevenness(X, B)
        print("| %s | %.2f | %.2f | %.2f | %.2f %% | %.2f %% | %d | %.0f |"
              % (label, u["p90_p10"], u["p99_p50"], u["area_q90_q10"], 100 * u["few_pts"],
                 100 * u["few_area"], u["min_count"], u["med_count"]))
        sys.stdout.flush()


def cmd_sweep(args):
    """Default and chosen operator on spheres whose lower half is kept with p."""
    for keep in (0.5, 0.25, 0.1):
        X = uneven_sphere(20000, 2, keep)
        B, _, _ = run_harvo(args.harvo, X, args.out, "sweep")
        u = unevenness(X, B)
        for name, mu, nb, tb, te in evaluate(X, B, ["default", "d'"], log=lambda *a: None,
                                             workers=args.workers):
            m, x = sphere_errors(mu)
            print("keep %.2f  %-30s mean %5.2f %%  max %5.2f %%  F %5.2f %%  R %.2f"
                  % (keep, name, 100 * m, 100 * x, 100 * u["few_area"], u["area_q90_q10"]))
            sys.stdout.flush()


def read_qb(q, b):
    t = np.loadtxt(q)
    I, J = t[:, 0].astype(np.int64) - 1, t[:, 1].astype(np.int64) - 1
    with open(b) as f:
        B = np.array(f.read().split(), dtype=float)
    n = len(B)
    Q = sp.coo_matrix((t[:, 2], (I, J)), shape=(n, n)).tocsr()
    return Q, B, float((I != J).sum()) / n


THREADS = 0  # harvo's --threads (0: its default, every CPU); set by --threads


def run_cpp(harvo, X, workdir, name, adaptive, repeats=3, faces=None):
    """Q, B, neighbours per point, best wall time of `repeats` runs and the
    harvo: lines of standard error, for harvo [--adaptive] on the points X;
    with `faces` (triangles, 0-based, oriented) the model is written with
    them and run with --adaptive --normals."""
    m = os.path.join(workdir, name + ".m")
    q = os.path.join(workdir, name + (".aq" if adaptive else ".q"))
    b = os.path.join(workdir, name + (".ab" if adaptive else ".b"))
    write_m(m, X, faces)
    cmd = ([harvo] + (["--threads", str(THREADS)] if THREADS else []) + (["--adaptive"] if adaptive else []) + (["--normals"] if faces is not None else [])
           + [m, q, b])
    best = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
        secs = time.perf_counter() - t0
        best = secs if best is None else min(best, secs)
    lines = [l for l in r.stderr.decode().splitlines() if l.startswith("harvo:")]
    Q, B, nb = read_qb(q, b)
    return Q, B, nb, best, lines


def hull_faces(X):
    """The convex hull's triangles of the points X (all on it, as on a
    sphere), each turned to face away from the centroid."""
    from scipy.spatial import ConvexHull
    F = ConvexHull(X).simplices.copy()
    n = np.cross(X[F[:, 1]] - X[F[:, 0]], X[F[:, 2]] - X[F[:, 0]])
    flip = (n * (X[F].mean(axis=1) - X.mean(axis=0))).sum(1) < 0
    F[flip] = F[flip][:, [0, 2, 1]]
    return F


def cmd_cpp(args):
    print("machine load (uptime):", os.getloadavg())
    # (adaptive, with the faces' normals)
    operators = [(False, False), (True, False)] + ([(True, True)] if args.normals else [])
    names = {(False, False): "default", (True, False): "adaptive", (True, True): "adaptive --normals"}
    print("\n| cloud | operator | mean | max | neighbours/pt | wall s (best of 3) |")
    print("|---|---|---|---|---|---|")
    for label, X in (("uniform sphere 20,000", uniform_sphere(20000, 1)),
                     ("uneven sphere 20,000", uneven_sphere(20000, 2))):
        F = hull_faces(X) if args.normals else None
        for adaptive, normals in operators:
            Q, B, nb, secs, lines = run_cpp(args.harvo, X, args.out, "cpp", adaptive,
                                            faces=F if normals else None)
            m, x = sphere_errors(spectrum(Q, B, 16))
            print("| %s | %s | %.2f %% | %.2f %% | %.1f | %.2f |"
                  % (label, names[adaptive, normals], 100 * m, 100 * x, nb, secs))
            for l in lines:
                print("    " + l)
            sys.stdout.flush()
    V, F = read_m(os.path.join(ROOT, "data", "horse.m"))
    cases = [("horse subdivided twice", midpoint_subdivide(*midpoint_subdivide(V, F)))]
    for name in ("face", "mannequin2"):
        cases.append((name, read_m(os.path.join(ROOT, "data", name + ".m"))))
    print("\n| mesh | vertices | operator | mu1..mu10 / cotangent | max abs(1 - r) | nb/pt | wall s |")
    print("|---|---|---|---|---|---|---|")
    for label, (V, F) in cases:
        ref = mesh_spectrum(V, F, 11)[1:11]
        for adaptive, normals in operators:
            Q, B, nb, secs, lines = run_cpp(args.harvo, V, args.out, "cppmesh", adaptive, repeats=1,
                                            faces=F if normals else None)
            r = spectrum(Q, B, 11)[1:11] / ref
            print("| %s | %d | %s | %.3f..%.3f | %.1f %% | %.1f | %.2f |"
                  % (label, len(V), names[adaptive, normals], r.min(), r.max(),
                     100 * np.abs(1 - r).max(), nb, secs))
            for l in lines:
                print("    " + l)
            sys.stdout.flush()


def spectrum_vectors(A, M, count):
    """Like spectrum, for -A v = mu M v given A positive semidefinite, with
    the eigenvectors (columns, in the order of the sorted values)."""
    A = A.tocsc()
    Mm = sp.diags(M).tocsc()
    sigma = -1e-6 * np.median(A.diagonal() / M)
    lu = splu((A - sigma * Mm).tocsc(), permc_spec="MMD_AT_PLUS_A",
              options=dict(SymmetricMode=True))
    op = LinearOperator(A.shape, matvec=lu.solve, dtype=float)
    vals, vecs = eigsh(A, k=count, M=Mm, sigma=sigma, OPinv=op, which="LM")
    o = np.argsort(vals)
    return vals[o], vecs[:, o]


def mesh_geodesics(V, F, I, J, reach):
    """Shortest paths along the mesh's edges for the pairs (I, J), rows
    ascending in I; inf beyond 3 * reach of the row (reach: per point)."""
    import scipy.sparse.csgraph as cg
    E = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]])
    el = np.linalg.norm(V[E[:, 0]] - V[E[:, 1]], axis=1)
    n = len(V)
    G = sp.coo_matrix((el, (E[:, 0], E[:, 1])), shape=(n, n)).tocsr()
    G = G.maximum(G.T)
    start = np.searchsorted(I, np.arange(n + 1))
    geo = np.full(len(I), np.inf)
    order = np.argsort(reach)
    for c in range(0, n, 300):
        src = order[c:c + 300]
        D = cg.dijkstra(G, indices=src, limit=3 * reach[src].max())
        for r, s in enumerate(src):
            geo[start[s]:start[s + 1]] = D[r, J[start[s]:start[s + 1]]]
    return geo


def oriented_normals(V, N, k=10):
    """The unit normals N turned to agree along a minimum spanning tree of
    the k-nearest-point graph (edge cost 1 - |n_i . n_j|), the highest point's
    normal turned up: an orientation from the points alone."""
    import scipy.sparse.csgraph as cg
    n = len(V)
    _, nb = cKDTree(V).query(V, k + 1)
    rows, cols = np.repeat(np.arange(n), k), nb[:, 1:].ravel()
    cost = 1.0 - np.abs((N[rows] * N[cols]).sum(1)) + 1e-9
    G = sp.coo_matrix((cost, (rows, cols)), shape=(n, n)).tocsr()
    T = cg.minimum_spanning_tree(G.maximum(G.T))
    seed = int(np.argmax(V[:, 2]))
    out = N.copy()
    if out[seed, 2] < 0:
        out[seed] *= -1
    order, pred = cg.breadth_first_order(T + T.T, seed, directed=False)
    for v in order[1:]:
        if (out[v] * out[pred[v]]).sum() < 0:
            out[v] *= -1
    return out


def cmd_horse(args):
    print("machine load (uptime):", os.getloadavg())
    V, F = read_m(os.path.join(ROOT, "data", "horse.m"))
    mesh_variants(args, "horse subdivided twice", *midpoint_subdivide(*midpoint_subdivide(V, F)),
                  full=True)
    for name in ("face", "mannequin2"):
        mesh_variants(args, name, *read_m(os.path.join(ROOT, "data", name + ".m")), full=False)


def mesh_variants(args, label, V, F, full):
    n = len(V)
    L, area = cotangent(V, F)
    ref, vec = spectrum_vectors(L, area, 11)
    Q, B, nb, secs, _ = run_cpp(args.harvo, V, args.out, "horse", True, repeats=1)
    Q = Q.tocoo()
    off = Q.row != Q.col
    I, J, S = Q.row[off], Q.col[off], Q.data[off]
    o = np.lexsort((J, I))
    I, J, S = I[o], J[o], S[o]
    w = S / (B[I] * B[J])            # the kernel weights without the areas
    D = V[J] - V[I]
    d = np.linalg.norm(D, axis=1)

    def show(label, w, B, keep=None):
        keep = np.ones(len(I), bool) if keep is None else keep
        M = sp.coo_matrix((w[keep] * B[I[keep]] * B[J[keep]], (I[keep], J[keep])),
                          shape=(n, n)).tocsr()
        M = M - sp.diags(np.asarray(M.sum(axis=1)).ravel())
        r = spectrum(M, B, 11)[1:11] / ref[1:11]
        print("| %s | %.3f..%.3f | %.3f | %s | %.1f |" % (label, r.min(), r.max(), r.max() / r.min(),
                                                        " ".join("%.3f" % x for x in r),
                                                        keep.sum() / n))
        sys.stdout.flush()

    def moment(keep):
        # c_i = 1/4 sum_j B_j w_ij |x_j - x_i|^2 over the kept pairs (1 in the limit)
        c = np.bincount(I, weights=keep * B[J] * w * d * d / 4, minlength=n)
        return w / np.sqrt(c[I] * c[J])

    print("\n%s: %d vertices; --adaptive %.2f s, %.1f neighbours per point" % (label, n, secs, nb))
    print("| variant | ratio min..max | max/min | mu1..mu10 / cotangent | nb/pt |")
    print("|---|---|---|---|---|")
    show("--adaptive as built", w, B)
    show("second-moment normalisation per row", moment(np.ones(len(I), bool)), B)
    # Normals from the 25 nearest points (a cloud's own estimate), and the
    # mesh's (area-weighted face normals, oriented: an oracle).
    _, nbr = cKDTree(V).query(V, 25)
    Y = V[nbr] - V[nbr].mean(axis=1)[:, None]
    N = np.linalg.eigh(np.einsum("nki,nkj->nij", Y, Y))[1][:, :, 0]
    fn = np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]])
    NM = np.zeros_like(V)
    for c in range(3):
        np.add.at(NM, F[:, c], fn)
    NM /= np.linalg.norm(NM, axis=1)[:, None]
    keep = (NM[I] * NM[J]).sum(1) >= 0
    show("oracle: back-facing pairs by the mesh's normals dropped + moment", moment(keep), B, keep)
    tree = cKDTree(V)
    for normal_points, graph_points in ((25, 10), (12, 10), (16, 6), (25, 6)):
        _, nbr = tree.query(V, normal_points)
        Y = V[nbr] - V[nbr].mean(axis=1)[:, None]
        NO = oriented_normals(V, np.linalg.eigh(np.einsum("nki,nkj->nij", Y, Y))[1][:, :, 0],
                              graph_points)
        agree = ((NO * NM).sum(1) > 0).mean()
        keep = (NO[I] * NO[J]).sum(1) >= 0
        show("back-facing pairs by propagated normals (%d-point normals, %d-point graph; "
             "%.2f %% against the mesh's) dropped + moment"
             % (normal_points, graph_points, 100 * min(agree, 1 - agree)), moment(keep), B, keep)
    u = D / d[:, None]
    e1, e2 = np.abs((u * N[I]).sum(1)), np.abs((u * N[J]).sum(1))
    for deg in (30, 45):
        t = np.sin(np.radians(deg))
        keep = np.maximum(e1, e2) < t
        show("pairs > %d deg off either tangent plane dropped + moment" % deg, moment(keep), B, keep)
        keep = np.minimum(e1, e2) < t
        show("pairs > %d deg off both tangent planes dropped + moment" % deg, moment(keep), B, keep)
    if not full:
        return
    # The areas replaced by the global mean (the most frequent value of B).
    vals, counts = np.unique(B, return_counts=True)
    rep = B == vals[np.argmax(counts)]
    local = B.copy()
    good = (~rep[J]).astype(float)
    local[rep] = (np.bincount(I, weights=good * B[J], minlength=n)[rep]
                  / np.bincount(I, weights=good, minlength=n)[rep])
    show("%d mean-area cells: mean of the kernel neighbours' areas" % rep.sum(), w, local)
    oracle = B.copy()
    oracle[rep] = area[rep]
    show("same cells: the mesh's vertex areas (oracle)", w, oracle)
    show("every B the mesh's vertex area (oracle)", w, area)
    reach = np.zeros(n)
    np.maximum.at(reach, I, d)
    geo = mesh_geodesics(V, F, I, J, reach)
    for f in (3.0, 2.0):
        keep = geo < f * d
        show("oracle: pairs with mesh path > %g x distance dropped" % f, w, B, keep)
        show("oracle: the same + moment", moment(keep), B, keep)
    far = geo >= 3 * d
    print("\nShare of each cotangent mode's energy (1/2 sum Q_ij (v_i - v_j)^2) carried by pairs"
          " whose mesh path is >= 3x their distance (%d of %d pairs):" % (far.sum() // 2, len(I) // 2))
    for k in range(1, 11):
        e = 0.5 * S * (vec[I, k] - vec[J, k]) ** 2
        print("  mode %2d: Rayleigh quotient / mu_k %.2f, short-circuit share %.2f"
              % (k, e.sum() / (ref[k] * (vec[:, k] @ (B * vec[:, k]))), e[far].sum() / e.sum()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--harvo", default=os.path.join(ROOT, "build", "harvo"))
    ap.add_argument("--out", default="/tmp/adaptive_study")
    ap.add_argument("--only", nargs="*", help="candidate name prefixes to run")
    ap.add_argument("--cloud", help="spheres: only the cloud whose label starts so")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--normals", action="store_true",
                    help="cpp: also harvo --adaptive --normals (the meshes with their faces, "
                         "the spheres with their convex hulls' faces)")
    ap.add_argument("command", choices=["check", "spheres", "meshes", "warn", "sweep", "cpp", "horse", "all"])
    ap.add_argument("--threads", type=int, default=0, help="cpp, horse: harvo --threads N")
    args = ap.parse_args()
    global THREADS
    THREADS = args.threads
    os.makedirs(args.out, exist_ok=True)
    cmds = {"check": [cmd_check], "spheres": [cmd_spheres], "meshes": [cmd_meshes],
            "warn": [cmd_warn], "sweep": [cmd_sweep], "cpp": [cmd_cpp], "horse": [cmd_horse], "all": [cmd_check, cmd_spheres, cmd_meshes, cmd_warn]}
    for c in cmds[args.command]:
        c(args)


if __name__ == "__main__":
    main()
