#!/usr/bin/python3
"""Accuracy yardsticks for harvo --adaptive on meshes (a tuning driver).

error = mean over k = 1..10 of |mu_k / mu_k(ref) - 1|, mu the first ten
non-zero eigenvalues of -Q v = mu B v, ref the cotangent Laplacian with
lumped (barycentric) mass.

  vertices: the mesh's own vertices as the cloud (the mesh with its faces is
            the model, so --normals takes the faces' normals), against the
            mesh's own cotangent spectrum;
  random:   points uniformly on the surface (seeded, as many as the mesh has
            vertices, or `--times` that), written as PLY with the vertex
            normals interpolated over the triangle each was drawn on, against the cotangent spectrum
            of the mesh midpoint-subdivided (twice below 20,000 vertices,
            once above).

usage: adaptive_tuning.py [--harvo PATH] [--modes adaptive normals ...]
                          [--yard vertices random spheres] [--mesh NAME ...]
Meshes: the bundled data/*.m and the OFF files of --meshdir (CGAL's sample
meshes, extracted outside the repository).
"""
import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adaptive_study as st  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (times for the random yardstick). Coarse meshes get 1 and 16.
MESHES = {
    "mannequin2": (1, 16), "face": (1,), "horse": (1, 16), "bunny00": (1,),
    "armadillo": (1,), "camel": (1,), "elephant": (1,), "hand": (1,),
}


def read_off(path):
    with open(path) as f:
        words = f.read().split()
    assert words[0].endswith("OFF")
    nv, nf = int(words[1]), int(words[2])
    k = 4
    V = np.array(words[k:k + 3 * nv], dtype=float).reshape(nv, 3)
    k += 3 * nv
    F = []
    for _ in range(nf):
        c = int(words[k])
        idx = [int(w) for w in words[k + 1:k + 1 + c]]
        k += 1 + c
        for t in range(1, c - 1):
            F.append([idx[0], idx[t], idx[t + 1]])
    return V, np.array(F, dtype=np.int64)


def load_mesh(name, meshdir):
    m = os.path.join(ROOT, "data", name + ".m")
    if os.path.exists(m):
        return st.read_m(m)
    return read_off(os.path.join(meshdir, name + ".off"))


def clean(V, F):
    """Drops degenerate faces and unreferenced vertices."""
    A = np.linalg.norm(np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]]), axis=1)
    F = F[A > 0]
    used = np.unique(F)
    remap = -np.ones(len(V), dtype=np.int64)
    remap[used] = np.arange(len(used))
    return V[used], remap[F]


def surface_points(V, F, n, seed):
    rng = np.random.default_rng(seed)
    cr = np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]])
    A = np.linalg.norm(cr, axis=1)
    t = rng.choice(len(F), size=n, p=A / A.sum())
    u, v = rng.random(n), rng.random(n)
    flip = u + v > 1
    u[flip], v[flip] = 1 - u[flip], 1 - v[flip]
    a, b, c = V[F[t, 0]], V[F[t, 1]], V[F[t, 2]]
    X = a + u[:, None] * (b - a) + v[:, None] * (c - a)
    # The vertex normals (area-weighted face normals) interpolated over the
    # triangle, as a scanner's smooth normals; the face's where they cancel.
    VN = np.zeros_like(V)
    for k in range(3):
        np.add.at(VN, F[:, k], 0.5 * cr)
    N = ((1 - u - v)[:, None] * VN[F[t, 0]] + u[:, None] * VN[F[t, 1]]
         + v[:, None] * VN[F[t, 2]])
    L = np.linalg.norm(N, axis=1)
    bad = ~(L > 1e-12 * np.linalg.norm(VN, axis=1).max())
    N[bad] = cr[t[bad]]
    N /= np.linalg.norm(N, axis=1)[:, None]
    return X, N


def write_ply(path, X, N):
    with open(path, "w") as f:
        f.write("ply\nformat ascii 1.0\nelement vertex %d\n" % len(X))
        for p in ("x", "y", "z", "nx", "ny", "nz"):
            f.write("property double %s\n" % p)
        f.write("end_header\n")
        np.savetxt(f, np.c_[X, N], fmt="%.17g")


def cached(path, make):
    if os.path.exists(path):
        return np.load(path)
    a = make()
    np.save(path, a)
    return a


def run(harvo, model, mode, workdir, tag, threads, env):
    q, b = os.path.join(workdir, tag + ".q"), os.path.join(workdir, tag + ".b")
    cmd = [harvo, "--threads", str(threads)]
    if mode != "default":
        cmd.append("--adaptive")
    if mode == "normals":
        cmd.append("--normals")
    cmd += [model, q, b]
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    secs = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(" ".join(cmd) + ": " + r.stderr.decode()[-500:])
    Q, B, nb = st.read_qb(q, b)
    os.remove(q)
    os.remove(b)
    return Q, B, nb, secs, r.stderr.decode()


def components(Q):
    from scipy.sparse.csgraph import connected_components
    return connected_components(Q, directed=False)[0]


def error(Q, B, ref):
    mu = st.spectrum(Q, B, 11)
    r = mu[1:11] / ref
    return float(np.mean(np.abs(r - 1))), r


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--harvo", default=os.path.join(ROOT, "build", "harvo"))
    ap.add_argument("--meshdir", default="/tmp/cgal-data/data/meshes")
    ap.add_argument("--work", default="/tmp/adaptive_tuning")
    ap.add_argument("--modes", nargs="*", default=["adaptive", "normals"])
    ap.add_argument("--yard", nargs="*", default=["random", "vertices"])
    ap.add_argument("--mesh", nargs="*", default=list(MESHES))
    ap.add_argument("--threads", type=int, default=2, help="harvo --threads")
    ap.add_argument("--jobs", type=int, default=3, help="cases at once")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--label", default="")
    ap.add_argument("--native", action="store_true", help="random: skip the 16x clouds")
    ap.add_argument("--set", nargs="*", default=[], help="NAME=VALUE environment for harvo")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ)
    for kv in args.set:
        k, v = kv.split("=", 1)
        env[k] = v

    cases = []  # (label, model path, reference mu)
    if "spheres" in args.yard:
        for label, X in (("sphere uniform 20k", st.uniform_sphere(20000, 1)),
                         ("sphere uneven 20k", st.uneven_sphere(20000, 2))):
            path = os.path.join(args.work, label.replace(" ", "_") + ".m")
            if not os.path.exists(path):
                st.write_m(path, X, st.hull_faces(X))
            cases.append((label, path, None, 4 * np.pi))
    for name in args.mesh:
        V, F = clean(*load_mesh(name, args.meshdir))
        area = 0.5 * np.linalg.norm(np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]]),
                                    axis=1).sum()
        if "vertices" in args.yard:
            path = os.path.join(args.work, name + "_v.m")
            if not os.path.exists(path):
                st.write_m(path, V, F)
            ref = cached(os.path.join(args.work, name + "_vref.npy"),
                         lambda: st.mesh_spectrum(V, F, 11)[1:11])
            cases.append(("%s vertices (%d)" % (name, len(V)), path, ref, area))
        if "sub2" in args.yard:
            V2, F2 = st.midpoint_subdivide(*st.midpoint_subdivide(V, F))
            path = os.path.join(args.work, name + "_s2.m")
            if not os.path.exists(path):
                st.write_m(path, V2, F2)
            ref = cached(os.path.join(args.work, name + "_s2ref.npy"),
                         lambda: st.mesh_spectrum(V2, F2, 11)[1:11])
            cases.append(("%s sub2 vertices (%d)" % (name, len(V2)), path, ref, area))
        if "random" in args.yard:
            def subref(V=V, F=F):
                Vs, Fs = st.midpoint_subdivide(V, F)
                if len(V) < 20000:
                    Vs, Fs = st.midpoint_subdivide(Vs, Fs)
                return st.mesh_spectrum(Vs, Fs, 11)[1:11]
            ref = cached(os.path.join(args.work, name + "_sref.npy"), subref)
            for times in MESHES.get(name, (1,))[:1 if args.native else None]:
                n = times * len(V)
                path = os.path.join(args.work, "%s_r%d.ply" % (name, times))
                if not os.path.exists(path):
                    write_ply(path, *surface_points(V, F, n, args.seed))
                cases.append(("%s random (%d)" % (name, n), path, ref, area))

    def one(case_mode):
        (label, path, ref, area), mode = case_mode
        tag = "%s_%s_%d" % (os.path.basename(path), mode, os.getpid()) + label.replace(" ", "")[:8]
        Q, B, nb, secs, err = run(args.harvo, path, mode, args.work, tag, args.threads, env)
        comps = components(Q)
        if ref is None:
            m, x = st.sphere_errors(st.spectrum(Q, B, 16))
            figure = "%.2f / %.2f %%" % (100 * m, 100 * x)
        else:
            e, r = error(Q, B, ref)
            figure = "%.1f %% (%.2f..%.2f)" % (100 * e, r.min(), r.max())
        return "| %s | %s %s | %s | %.1f | %d | %.4f | %.1f |" % (
            label, mode, args.label, figure, nb, comps, B.sum() / area, secs)

    print("| case | mode | error (ratio range) | entries/row | components | sum B / area | s |")
    print("|---|---|---|---|---|---|---|")
    sys.stdout.flush()
    jobs = [(c, m) for c in cases for m in args.modes]
    with ThreadPoolExecutor(args.jobs) as ex:
        for line in ex.map(one, jobs):
            print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
