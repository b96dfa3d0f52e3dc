#!/usr/bin/env python3
"""Accuracy of harvo's operators against each mesh's own cotangent spectrum.

For every mesh of the corpus below and every operator (harvo's default,
--adaptive, --adaptive --normals, and robust_laplacian's point cloud
Laplacian when that module is importable) this computes the first ten
non-zero eigenvalues mu_k = -lambda_k of  Q v = lambda B v  (B diagonal) and
compares them with the first ten non-zero eigenvalues of the cotangent
Laplacian of a reference mesh with barycentric lumped mass (a third of the
area of every triangle to each of its corners):

    error = mean over k = 1..10 of |mu_k / mu_k(reference) - 1|

Zero eigenvalues are skipped: as many as Q's graph (two points joined when
Q_ij != 0) has connected components, and as many as the reference mesh has
connected components.

Two yardsticks:
  vertices  the mesh's vertices are the point cloud; the reference is the
            cotangent spectrum of that same mesh. Coarse meshes are also
            measured midpoint-subdivided twice (vertices and reference both).
  random    random points uniformly on the mesh's surface (triangles chosen
            by area, numpy default_rng seeded by the mesh's name), as many as
            the mesh has vertices, or 16x (at most 50,000) for coarse meshes
            (< 5,000 vertices); the reference is the cotangent spectrum of
            the same mesh midpoint-subdivided until it has at least 4x as
            many vertices as there are points (once, or three times for the
            16x clouds), so the reference is finer than the points.

Normals for --normals: area-weighted vertex normals of the mesh on the
vertex yardstick; the normal of the triangle a point was drawn on for the
random points. Every cloud is written as a binary PLY with x y z nx ny nz
and the same file is given to every harvo mode.

The corpus: CGAL's sample meshes (Debian's libcgal-demo ships them as
/usr/share/doc/libcgal-dev/data.tar.gz; they are used from /tmp/cgal-data/data
when extracted there, else extracted into the --out folder) and the bundled
models of data/. Nothing of the corpus goes into the repository.

Usage:
  bench/accuracy_study.py [--harvo build/harvo] [--workers 6] [--out DIR]
                          [--only NAME ...] [--peer-label LABEL]
                          [--extra-peer LABEL=DIR ...] [--ops OP ...]

robust_laplacian is used when it is importable (for example through
PYTHONPATH); --peer-label says which build that is in the tables. Further
builds of it can be measured side by side with --extra-peer LABEL=DIR (DIR is
put on PYTHONPATH for that build's runs). Every run of the peer and of harvo
is a separate process; harvo runs with --threads 1 by default (--threads).
"""

import os

for _v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_v, "1")

import argparse
import concurrent.futures as cf
import json
import platform
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zlib

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components
from scipy.sparse.linalg import LinearOperator, eigsh, splu

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CGAL_EXTRACTED = "/tmp/cgal-data/data"
CGAL_TARBALL = "/usr/share/doc/libcgal-dev/data.tar.gz"
COUNT = 10          # non-zero eigenvalues compared
COARSE = 5000       # meshes below this many vertices are "coarse"
MAX_POINTS = 50000  # cap of the 16x random clouds
WARNING = "harvo: uneven sampling:"
OPEN_SURFACE = "harvo: open surface:"  # the default's other warning: a rim

# name, where it comes from, why it is in the corpus
CORPUS = [
    ("horse", "bundled", "bundled; coarse, thin legs that come close to each other"),
    ("face", "bundled", "bundled; open surface, one rim"),
    ("mannequin2", "bundled", "bundled; coarse, closed"),
    ("armadillo", "cgal", "closed scan, 26k, thin fingers and ears"),
    ("bunny00", "cgal", "closed scan, 38k, uneven triangle sizes"),
    ("ChineseDragon-10kv", "cgal", "10k, thin claws and whiskers, small holes"),
    ("refined_elephant", "cgal", "fine closed, 44k"),
    ("camel", "cgal", "thin legs and neck, 10k"),
    ("man", "cgal", "closed figure, 17k, uneven triangles"),
    ("bear", "cgal", "closed, evenly sampled, 14k"),
    ("diplodocus", "cgal", "long thin neck and tail, 24k (2 repeated vertices)"),
    ("bull", "cgal", "closed, horns, very uneven triangle sizes"),
    ("homer", "cgal", "closed figure, coarse"),
    ("lion", "cgal", "open (205 rim edges), uneven triangles"),
    ("lion-head", "cgal", "open, uneven triangle sizes"),
    ("mannequin-devil", "cgal", "open, horns, 13k"),
    ("cylinder_locally_refined", "cgal", "open tube, locally refined: uneven sampling"),
    ("cheese", "cgal", "closed with many holes (high genus), very uneven triangles"),
    ("knot2", "cgal", "two linked tubes (two components)"),
    ("elephant", "cgal", "coarse, thin trunk and tusks"),
    ("cow", "cgal", "coarse, horns and legs (1 repeated vertex)"),
    ("hand", "cgal", "coarse, fingers thinner than the spacing"),
    ("knot", "cgal", "coarse thin tube"),
    ("triceratops", "cgal", "coarse, horns, legs"),
    ("femur", "cgal", "coarse, elongated bone"),
    ("dino", "cgal", "coarse, thin limbs"),
    ("elk", "cgal", "coarse, thin antlers"),
    ("pig", "cgal", "very coarse (468), open"),
    ("head", "cgal", "coarse open surface"),
    ("mushroom", "cgal", "coarse open surface"),
    ("blobby", "cgal", "coarse smooth closed blob"),
    ("anchor_dense", "cgal", "CAD-like but even, thin arms"),
    ("three_peaks", "cgal", "open height-field sheet"),
    ("plane", "cgal", "flat square sheet, regular grid"),
    ("horizons", "cgal", "two stacked sheets (two components)"),
    ("holes", "cgal", "open surface with many holes"),
    ("blobby_3cc", "cgal", "three open components"),
    ("bones", "cgal", "26 separate closed bones"),
]


# --------------------------------------------------------------------------
# meshes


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
    return np.array(verts), np.array([[ids[v] for v in t] for t in faces], dtype=np.int64)


def read_off(path):
    with open(path) as f:
        rows = [l.split("#")[0].split() for l in f]
    rows = [r for r in rows if r]
    k = 0
    if rows[0][0].endswith("OFF"):
        head = rows[0][1:]
        k = 1
        if not head:
            head, k = rows[1], 2
    else:
        head = rows[0]
        k = 1
    nv, nf = int(head[0]), int(head[1])
    V = np.array([[float(x) for x in rows[k + i][:3]] for i in range(nv)])
    k += nv
    F = []
    for i in range(nf):
        w = rows[k + i]
        ids = [int(x) for x in w[1:1 + int(w[0])]]
        F += [[ids[0], ids[j], ids[j + 1]] for j in range(1, len(ids) - 1)]
    return V, np.array(F, dtype=np.int64)


def clean(V, F):
    """Drop triangles of zero area and vertices no triangle uses."""
    a = 0.5 * np.linalg.norm(np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]]), axis=1)
    F = F[a > 1e-14 * a.mean()]
    used = np.unique(F)
    remap = -np.ones(len(V), dtype=np.int64)
    remap[used] = np.arange(len(used))
    return V[used], remap[F]


def cgal_meshes(workdir):
    """Folder of CGAL's sample meshes, extracting the tarball when needed."""
    d = os.path.join(CGAL_EXTRACTED, "meshes")
    if os.path.isdir(d):
        return d
    d = os.path.join(workdir, "cgal-data", "data", "meshes")
    if os.path.isdir(d):
        return d
    if not os.path.exists(CGAL_TARBALL):
        sys.exit("accuracy_study: %s is missing; install it with: apt-get install libcgal-demo"
                 % CGAL_TARBALL)
    with tarfile.open(CGAL_TARBALL) as t:
        members = [m for m in t.getmembers() if m.name.startswith("data/meshes/")]
        t.extractall(os.path.join(workdir, "cgal-data"), members=members)
    return d


def load_mesh(name, source, meshdir):
    if source == "bundled":
        V, F = read_m(os.path.join(ROOT, "data", name + ".m"))
    else:
        V, F = read_off(os.path.join(meshdir, name + ".off"))
    return clean(V, F)


def face_normals(V, F):
    c = np.cross(V[F[:, 1]] - V[F[:, 0]], V[F[:, 2]] - V[F[:, 0]])
    return c, 0.5 * np.linalg.norm(c, axis=1)


def vertex_normals(V, F):
    """Area-weighted vertex normals (sum of the faces' cross products)."""
    c, _ = face_normals(V, F)
    N = np.zeros_like(V)
    for k in range(3):
        np.add.at(N, F[:, k], c)
    return N / np.maximum(np.linalg.norm(N, axis=1), 1e-300)[:, None]


def midpoint_subdivide(V, F):
    """Every triangle into four, new vertices at the edge midpoints (flat)."""
    E = np.sort(np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]]), axis=1)
    uniq, inv = np.unique(E, axis=0, return_inverse=True)
    mid = len(V) + inv.ravel()
    m = len(F)
    m01, m12, m20 = mid[:m], mid[m:2 * m], mid[2 * m:]
    V2 = np.vstack([V, 0.5 * (V[uniq[:, 0]] + V[uniq[:, 1]])])
    a, b, c = F[:, 0], F[:, 1], F[:, 2]
    F2 = np.vstack([np.c_[a, m01, m20], np.c_[m01, b, m12], np.c_[m20, m12, c],
                    np.c_[m01, m12, m20]])
    return V2, F2


def subdivide(V, F, times):
    for _ in range(times):
        V, F = midpoint_subdivide(V, F)
    return V, F


def random_points(V, F, m, seed):
    rng = np.random.default_rng(seed)
    c, a = face_normals(V, F)
    t = rng.choice(len(F), size=m, p=a / a.sum())
    r1, r2 = rng.random(m), rng.random(m)
    s = np.sqrt(r1)
    X = ((1 - s)[:, None] * V[F[t, 0]] + (s * (1 - r2))[:, None] * V[F[t, 1]]
         + (s * r2)[:, None] * V[F[t, 2]])
    N = c[t] / np.linalg.norm(c[t], axis=1)[:, None]
    return X, N


def mesh_components(n, F):
    E = np.concatenate([F[:, [0, 1]], F[:, [1, 2]]])
    G = sp.coo_matrix((np.ones(len(E)), (E[:, 0], E[:, 1])), shape=(n, n))
    return connected_components(G, directed=False)[0]


def cotangent(V, F):
    """Cotangent stiffness (positive semidefinite) and barycentric lumped mass."""
    n = len(V)
    rows, cols, vals = [], [], []
    c, tri = face_normals(V, F)
    cross = 2 * tri
    for a, b, cc in ((0, 1, 2), (1, 2, 0), (2, 0, 1)):
        u = V[F[:, b]] - V[F[:, a]]
        v = V[F[:, cc]] - V[F[:, a]]
        cot = (u * v).sum(axis=1) / cross
        rows += [F[:, b], F[:, cc]]
        cols += [F[:, cc], F[:, b]]
        vals += [0.5 * cot, 0.5 * cot]
    area = np.zeros(n)
    for k in range(3):
        area += np.bincount(F[:, k], weights=tri / 3.0, minlength=n)
    W = sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                      shape=(n, n)).tocsr()
    L = sp.diags(np.asarray(W.sum(axis=1)).ravel()) - W
    return L.tocsr(), area


# --------------------------------------------------------------------------
# spectra


def smallest(A, M, count):
    """The `count` smallest mu of A v = mu M v, A positive semidefinite, M
    diagonal positive (shift-invert just below 0, one symmetric LU)."""
    A = A.tocsc()
    Md = sp.diags(M).tocsc()
    sigma = -1e-6 * np.median(A.diagonal() / M)
    lu = splu((A - sigma * Md).tocsc(), permc_spec="MMD_AT_PLUS_A",
              options=dict(SymmetricMode=True))
    op = LinearOperator(A.shape, matvec=lu.solve, dtype=float)
    vals, vecs = eigsh(A, k=count, M=Md, sigma=sigma, OPinv=op, which="LM", tol=1e-10)
    o = np.argsort(vals)
    return vals[o], vecs[:, o]


def concentration(v, M):
    """Share of the total mass M that holds 90 % of the M-norm of v (small for
    a mode that lives on a few points)."""
    e = M * v * v
    o = np.argsort(-e)
    k = np.searchsorted(np.cumsum(e[o]), 0.9 * e.sum()) + 1
    return float(M[o[:k]].sum() / M.sum())


def nonzero_spectrum(A, M, zeros):
    """mu_1..mu_COUNT after the `zeros` zero eigenvalues, the largest of the
    skipped ones relative to mu_1, and the concentration of each mode."""
    mu, V = smallest(A, M, zeros + COUNT)
    skipped = mu[:zeros]
    conc = [concentration(V[:, k], M) for k in range(zeros, zeros + COUNT)]
    mu = mu[zeros:]
    return mu, (float(np.abs(skipped).max() / mu[0]) if zeros else 0.0), conc


def graph_components(Q):
    G = Q.tocoo()
    off = G.row != G.col
    G = sp.coo_matrix((np.ones(off.sum()), (G.row[off], G.col[off])), shape=Q.shape)
    return connected_components(G, directed=False)[0]


def write_ply(path, X, N):
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\n"
                 "property double x\nproperty double y\nproperty double z\n"
                 "property double nx\nproperty double ny\nproperty double nz\n"
                 "end_header\n" % len(X)).encode())
        f.write(np.ascontiguousarray(np.c_[X, N], dtype="<f8").tobytes())


def read_q(path, n):
    t = np.fromfile(path, sep=" ").reshape(-1, 3)
    I = t[:, 0].astype(np.int64) - 1
    J = t[:, 1].astype(np.int64) - 1
    Q = sp.coo_matrix((t[:, 2], (I, J)), shape=(n, n)).tocsr()
    return Q


# --------------------------------------------------------------------------
# jobs (run in the pool)


def job_reference(task):
    V, F = np.load(task["mesh"] + ".V.npy"), np.load(task["mesh"] + ".F.npy")
    t0 = time.perf_counter()
    V, F = subdivide(V, F, task["subdivide"])
    L, area = cotangent(V, F)
    c = mesh_components(len(V), F)
    mu, skipped, conc = nonzero_spectrum(L, area, c)
    return dict(key=task["key"], mu=mu.tolist(), concentration=conc, area=float(area.sum()), components=int(c),
                vertices=len(V), skipped=skipped, secs=time.perf_counter() - t0)


PEER_RUN = r"""
import sys, time, numpy as np, scipy.sparse as sp
import robust_laplacian
X = np.load(sys.argv[1])
t0 = time.perf_counter()
L, M = robust_laplacian.point_cloud_laplacian(X)
secs = time.perf_counter() - t0
sp.save_npz(sys.argv[2], sp.csr_matrix(L))
np.save(sys.argv[3], np.asarray(M.diagonal()).ravel())
print(secs)
"""


def job_operator(task):
    out = dict(key=task["key"], op=task["op"])
    n = task["n"]
    work = task["work"]
    base = os.path.join(work, "%s.%s" % (task["key"], task["op"].replace(" ", "_")))
    try:
        if task["op"].startswith("peer"):
            env = dict(os.environ)
            if task.get("peer_dir"):
                env["PYTHONPATH"] = task["peer_dir"]
            r = subprocess.run([sys.executable, "-c", PEER_RUN, task["points"] + ".npy",
                                base + ".L.npz", base + ".M.npy"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if r.returncode != 0:
                out["failed"] = r.stderr.decode(errors="replace").strip().splitlines()[-1:]
                return out
            out["secs"] = float(r.stdout.decode().split()[-1])
            L = sp.load_npz(base + ".L.npz")
            B = np.load(base + ".M.npy")
            Q = -L
            for p in (base + ".L.npz", base + ".M.npy"):
                os.remove(p)
        else:
            flags = {"default": [], "adaptive": ["--adaptive"],
                     "adaptive+normals": ["--adaptive", "--normals"]}[task["op"]]
            q, b = base + ".q.txt", base + ".b.txt"
            cmd = [task["harvo"], "--threads", str(task["threads"])] + flags + [
                task["points"] + ".ply", q, b]
            t0 = time.perf_counter()
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            out["secs"] = time.perf_counter() - t0
            err = r.stderr.decode(errors="replace").splitlines()
            out["warned"] = any(l.startswith(WARNING) or l.startswith(OPEN_SURFACE) for l in err)
            out["open_surface"] = any(l.startswith(OPEN_SURFACE) for l in err)
            out["stderr"] = [l for l in err if l.startswith("harvo:")][:6]
            # points whose cell was unbounded or too large get the mean area
            out["mean_area_points"] = sum(1 for l in err if "error : no source" in l)
            if r.returncode != 0:
                out["failed"] = err[-1:]
                return out
            with open(b) as f:
                B = np.array(f.read().split(), dtype=float)
            Q = read_q(q, len(B))
            os.remove(q)
            os.remove(b)
        Q = Q.tocsr()
        asym = abs(Q - Q.T).max()
        if asym > 0:
            out["asymmetry"] = float(asym / abs(Q).max())
            Q = 0.5 * (Q + Q.T)
        out["entries_per_row"] = float(Q.nnz - np.count_nonzero(Q.diagonal())) / n
        out["sumB"] = float(B.sum())
        out["min_B"] = float(B.min())
        c = graph_components(Q)
        out["components"] = int(c)
        if c > 200:
            out["failed"] = ["%d components" % c]
            return out
        mu, skipped, conc = nonzero_spectrum(-Q, B, c)
        out["mu"] = mu.tolist()
        out["concentration"] = conc
        out["concentrated"] = [k + 1 for k, x in enumerate(conc) if x < 0.01]
        out["skipped"] = skipped
    except Exception as e:  # one broken run must not stop the study
        out["failed"] = ["%s: %s" % (type(e).__name__, e)]
    return out


# --------------------------------------------------------------------------
# driver


def peer_importable(path=None):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    r = subprocess.run([sys.executable, "-c", "import robust_laplacian"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def seed_of(name):
    return zlib.crc32(name.encode())


def prepare(args, work):
    """Meshes, clouds and the list of cases."""
    meshdir = cgal_meshes(work)
    cases, refs = [], {}
    corpus = [c for c in CORPUS if not args.only or c[0] in args.only]
    for name, source, why in corpus:
        V, F = load_mesh(name, source, meshdir)
        mbase = os.path.join(work, name)
        np.save(mbase + ".V.npy", V)
        np.save(mbase + ".F.npy", F)
        n = len(V)
        area = float(face_normals(V, F)[1].sum())
        coarse = n < COARSE

        def ref(s):
            k = "%s@%d" % (name, s)
            refs[k] = dict(key=k, mesh=mbase, subdivide=s, size=n * 4 ** s)
            return k

        def add(key, label, yardstick, X, N, refkey):
            p = os.path.join(work, key)
            write_ply(p + ".ply", X, N)
            np.save(p + ".npy", X)
            cases.append(dict(key=key, mesh=name, label=label, yardstick=yardstick,
                              n=len(X), points=p, ref=refkey, area=area))

        add(name + ".v0", name, "vertices", V, vertex_normals(V, F), ref(0))
        if coarse and 16 * n <= MAX_POINTS * 1.1:
            V2, F2 = subdivide(V, F, 2)
            add(name + ".v2", name + ", subdivided twice", "vertices", V2,
                vertex_normals(V2, F2), ref(2))
        m = min(16 * n, MAX_POINTS) if coarse else n
        s = 1
        while n * 4 ** s < 4 * m:
            s += 1
        X, N = random_points(V, F, m, seed_of(name))
        add(name + ".r", name, "random", X, N, ref(s))
    return corpus, cases, refs


def pct(x):
    return "—" if x is None else "%.1f %%" % (100 * x)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--harvo", default=os.path.join(ROOT, "build", "harvo"))
    ap.add_argument("--workers", type=int, default=6)
    ap.add_argument("--threads", type=int, default=1, help="harvo's --threads per run")
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "harvo-accuracy"))
    ap.add_argument("--only", nargs="+", metavar="NAME")
    ap.add_argument("--peer-label", default="peer",
                    help="name of the robust_laplacian build found on sys.path")
    ap.add_argument("--extra-peer", action="append", default=[], metavar="LABEL=DIR")
    ap.add_argument("--no-random", action="store_true", help="vertex yardstick only")
    ap.add_argument("--ops", nargs="+", metavar="OP",
                    help="only these operators (default, adaptive, adaptive+normals, peer), "
                         "e.g. --ops default for the warning's hits and misses")
    ap.add_argument("--from-json", metavar="FILE",
                    help="only print the tables again from an earlier run's accuracy_results.json")
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            d = json.load(f)
        results = {tuple(k.split("|", 1)): v for k, v in d["results"].items()}
        peers = [(o, None) for o in d["ops"] if o.startswith("peer")]
        args.harvo, args.threads, args.workers = d.get("harvo", "?"), d.get("threads", 0), d.get("workers", 0)
        print("\n".join(report(d["cases"], d["ops"], results, d["references"], args,
                               d["wall"], peers)))
        return
    if args.only:
        unknown = set(args.only) - {c[0] for c in CORPUS}
        if unknown:
            sys.exit("accuracy_study: not in the corpus: %s" % " ".join(sorted(unknown)))
    harvo = args.harvo = os.path.abspath(args.harvo)
    if not os.access(harvo, os.X_OK):
        sys.exit("accuracy_study: no harvo at %s (--harvo)" % harvo)
    os.makedirs(args.out, exist_ok=True)
    work = os.path.join(args.out, "work")
    os.makedirs(work, exist_ok=True)
    t_start = time.perf_counter()

    peers = []
    if peer_importable():
        peers.append(("peer " + args.peer_label, None))
    for item in args.extra_peer:
        label, _, d = item.partition("=")
        if peer_importable(d):
            peers.append(("peer " + label, os.path.abspath(d)))
        else:
            print("peer %s: not importable from %s" % (label, d))
    ops = ["default", "adaptive", "adaptive+normals"] + [p[0] for p in peers]
    if args.ops:
        unknown = set(args.ops) - {"default", "adaptive", "adaptive+normals", "peer"}
        if unknown:
            sys.exit("accuracy_study: no such operator: %s" % " ".join(sorted(unknown)))
        ops = [o for o in ops if o in args.ops or (o.startswith("peer") and "peer" in args.ops)]
        peers = [p for p in peers if p[0] in ops]

    corpus, cases, refs = prepare(args, work)
    if args.no_random:
        cases = [c for c in cases if c["yardstick"] != "random"]
        refs = {k: r for k, r in refs.items() if any(c["ref"] == k for c in cases)}
    tasks = []
    for c in cases:
        for op in ops:
            tasks.append(dict(key=c["key"], op=op, n=c["n"], points=c["points"], work=work,
                              harvo=harvo, threads=args.threads,
                              peer_dir=dict(peers).get(op)))
    print("%d meshes, %d clouds, %d references, %d operator runs on %d workers"
          % (len(corpus), len(cases), len(refs), len(tasks), args.workers))
    sys.stdout.flush()

    results, refres = {}, {}
    with cf.ProcessPoolExecutor(max_workers=args.workers) as pool:
        futs = {}
        for r in sorted(refs.values(), key=lambda r: -r["size"]):
            futs[pool.submit(job_reference, r)] = ("ref", r["key"])
        for t in sorted(tasks, key=lambda t: -t["n"]):
            futs[pool.submit(job_operator, t)] = ("op", (t["key"], t["op"]))
        done = 0
        for f in cf.as_completed(futs):
            kind, key = futs[f]
            try:
                res = f.result()
            except Exception as e:
                res = dict(failed=["%s: %s" % (type(e).__name__, e)])
            (refres if kind == "ref" else results)[key] = res
            done += 1
            if done % 20 == 0 or done == len(futs):
                print("  %d / %d done, %.0f s" % (done, len(futs), time.perf_counter() - t_start))
                sys.stdout.flush()

    for c in cases:
        ref = refres.get(c["ref"], {})
        for op in ops:
            r = results.get((c["key"], op), {})
            if "mu" in r and "mu" in ref:
                r["error"] = float(np.mean(np.abs(np.array(r["mu"]) / np.array(ref["mu"]) - 1)))
            if "sumB" in r:
                r["sumB_area"] = r["sumB"] / c["area"]
    wall = time.perf_counter() - t_start

    lines = report(cases, ops, results, refres, args, wall, peers)
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(args.out, "accuracy_tables.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "accuracy_results.json"), "w") as f:
        json.dump(dict(cases=cases, ops=ops, references=refres,
                       results={"%s|%s" % k: v for k, v in results.items()}, wall=wall,
                       harvo=harvo, threads=args.threads, workers=args.workers),
                  f, indent=1)
    shutil.rmtree(work, ignore_errors=True)


def report(cases, ops, results, refres, args, wall, peers):
    L = []
    L.append("harvo: %s, --threads %d per run; %d workers; %s, %d CPUs"
             % (args.harvo, args.threads, args.workers, platform.node(), os.cpu_count()))
    if not peers:
        L.append("peer: not run (--ops)" if getattr(args, "ops", None) else "peer: not importable")
    else:
        L.append("peers: " + ", ".join(p[0] for p in peers))
    L.append("")
    heads = {"default": "default", "adaptive": "`--adaptive`",
             "adaptive+normals": "`--adaptive --normals`"}

    def cell(r):
        if not r or "failed" in r:
            return "fails: " + " ".join(r.get("failed", ["not run"]))[:60] if r else "not run"
        return pct(r.get("error"))

    for ys, title in (("vertices", "Vertex yardstick (the mesh's vertices, against the same mesh's cotangent spectrum)"),
                      ("random", "Random points yardstick (uniform on the surface, against the mesh subdivided)")):
        sel = [c for c in cases if c["yardstick"] == ys]
        if not sel:
            continue
        L.append("### " + title)
        L.append("")
        nopeer = "" if peers else " | peer: not importable"
        L.append("| mesh | n | " + " | ".join(heads.get(o, o) for o in ops) + nopeer
                 + " | default warned | native mesh vs reference |")
        L.append("|---|---:|" + "---:|" * (len(ops) + (0 if peers else 1)) + "---|---:|")
        for c in sel:
            rd = results.get((c["key"], "default"), {})
            # how far the native mesh's own cotangent spectrum is from this reference's
            r0, rs = refres.get(c["mesh"] + "@0", {}), refres.get(c["ref"], {})
            drift = (np.mean(np.abs(np.array(r0["mu"]) / np.array(rs["mu"]) - 1))
                     if "mu" in r0 and "mu" in rs and c["ref"] != c["mesh"] + "@0" else None)
            L.append("| %s | %d | %s%s | %s | %s |" % (
                c["label"], c["n"], " | ".join(cell(results.get((c["key"], o))) for o in ops),
                " | —" if not peers else "",
                "yes" if rd.get("warned") else "no", pct(drift)))
        L.append("")
        L.append("ΣB / mesh area, components of Q's graph (mesh components), entries per row, "
                 "wall s; m N: N points given the mean area (harvo's \"no source\" lines); "
                 "loc K: modes K (of 1..10) with 90 % of their B-norm on less than 1 % of ΣB:")
        L.append("")
        L.append("| mesh | " + " | ".join(heads.get(o, o) for o in ops) + " |")
        L.append("|---|" + "---|" * len(ops))
        for c in sel:
            ref = refres.get(c["ref"], {})
            row = []
            for o in ops:
                r = results.get((c["key"], o), {})
                if "sumB_area" not in r:
                    row.append("—")
                    continue
                extra = ""
                if r.get("mean_area_points"):
                    extra += ", m %d" % r["mean_area_points"]
                if r.get("concentrated"):
                    extra += ", loc " + "+".join(str(k) for k in r["concentrated"])
                row.append("%.3f, %d, %.0f, %.1f%s" % (r["sumB_area"], r["components"],
                                                       r["entries_per_row"], r["secs"], extra))
            L.append("| %s (%s) | %s |" % (c["label"], ref.get("components", "?"), " | ".join(row)))
        L.append("")
        for p, _ in peers:
            counts = []
            for o in ("default", "adaptive", "adaptive+normals"):
                k = tot = 0
                for c in sel:
                    a, b = results.get((c["key"], o), {}), results.get((c["key"], p), {})
                    if "error" in b:
                        tot += 1
                        if "error" in a and a["error"] <= b["error"]:
                            k += 1
                counts.append("%s %d" % (o, k))
            L.append("Summary (%s): at or below %s on %s of %d clouds." % (ys, p, ", ".join(counts), tot))
        L.append("")

    L.append("### Warning hits and misses (default operator, error > 10 % against the uneven-sampling and open-surface lines)")
    L.append("")
    cats = {"hit": [], "miss": [], "false alarm": [], "silent, right": []}
    for c in cases:
        r = results.get((c["key"], "default"), {})
        if "error" not in r:
            continue
        off = r["error"] > 0.10
        w = r.get("warned", False)
        k = ("hit" if w else "miss") if off else ("false alarm" if w else "silent, right")
        cats[k].append("%s [%s] %.1f %%%s" % (c["label"], c["yardstick"][0], 100 * r["error"],
                                              " (open surface)" if r.get("open_surface") else ""))
    L.append("| | count | clouds |")
    L.append("|---|---:|---|")
    for k in ("hit", "miss", "false alarm", "silent, right"):
        L.append("| %s | %d | %s |" % (k, len(cats[k]), "; ".join(cats[k])))
    L.append("")
    L.append("([v] vertex yardstick, [r] random points; \"(open surface)\": the open-surface line "
             "was printed.) Study wall time %.0f s." % wall)
    notes = []
    asym = [r["asymmetry"] for r in results.values() if r.get("asymmetry")]
    if asym:
        notes.append("%d of the Q files are not exactly symmetric (at most %.2g of max |Q_ij|: "
                     "pairs at the edge of the search radius stored from one side); "
                     "they are used as (Q + Q^T) / 2" % (len(asym), max(asym)))
    for c in cases:
        ref = refres.get(c["ref"], {})
        comps = [results.get((c["key"], o), {}).get("components") for o in ops]
        if "components" in ref and any(k is not None and k != ref["components"] for k in comps):
            notes.append("%s [%s]: components of Q's graph %s (%s), of the mesh %d"
                         % (c["label"], c["yardstick"][0],
                            " / ".join("?" if k is None else str(k) for k in comps),
                            " / ".join(ops), ref["components"]))
    for (key, o), r in sorted(results.items()):
        if r.get("skipped", 0) > 1e-3:
            notes.append("%s %s: a skipped 'zero' eigenvalue is %.2g of mu_1" % (key, o, r["skipped"]))
    for k, r in sorted(refres.items()):
        if r.get("skipped", 0) > 1e-3:
            notes.append("reference %s: a skipped zero eigenvalue is %.2g of mu_1" % (k, r["skipped"]))
    if notes:
        L.append("")
        L.append("Notes:")
        L += ["- " + n for n in notes]
    return L


if __name__ == "__main__":
    main()
