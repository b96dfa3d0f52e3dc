"""The harvo Python module against the harvo program's files, numpy's
readers and bad inputs."""
import os
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import harvo

ROOT = Path(__file__).resolve().parents[2]


def harvo_binary():
    path = os.environ.get("HARVO_BINARY") or str(ROOT / "build" / "harvo")
    if not os.access(path, os.X_OK):
        pytest.fail("no harvo program at %s (set HARVO_BINARY)" % path)
    return path


def unit_sphere(n, seed):
    p = np.random.default_rng(seed).normal(size=(n, 3))
    return p / np.linalg.norm(p, axis=1, keepdims=True)


def saddle_patch(n, seed):
    """An open saddle over [-1, 1]^2: its rim points have unbounded cells."""
    xy = np.random.default_rng(seed).uniform(-1.0, 1.0, size=(n, 2))
    z = 0.2 * (xy[:, 0] ** 2 - xy[:, 1] ** 2)
    return np.column_stack([xy, z])


def write_m(path, points):
    # "%.17g" is exact both ways: harvo reads back the very same doubles.
    with open(path, "w") as f:
        for k, p in enumerate(points):
            f.write("Vertex %d %.17g %.17g %.17g\n" % (k + 1, p[0], p[1], p[2]))


def q_text_by_pair(text):
    """{(i, j): value text} of a Q file's lines, checking no pair repeats."""
    pairs = {}
    lines = text.splitlines()
    for line in lines:
        i, j, v = line.split(" ")
        pairs[(int(i), int(j))] = v
    assert len(pairs) == len(lines), "a pair is stored twice: the text comparison needs sums"
    return pairs


def numpy_load(q_path, b_path):
    """The README's numpy way of loading harvo's files, as the reference."""
    b = np.loadtxt(b_path, ndmin=1)
    i, j, w = np.loadtxt(q_path, ndmin=2, unpack=True)
    n = b.size
    q = sp.coo_matrix((w, (i.astype(int) - 1, j.astype(int) - 1)), shape=(n, n)).tocsr()
    return q, b


def assert_same_matrix(a, b):
    assert a.shape == b.shape
    a, b = a.tocsr(), b.tocsr()
    a.sort_indices()
    b.sort_indices()
    assert np.array_equal(a.indptr, b.indptr)
    assert np.array_equal(a.indices, b.indices)
    assert np.array_equal(a.data, b.data)


CLOUDS = {
    "sphere": lambda: unit_sphere(1500, seed=42),
    "patch": lambda: saddle_patch(1200, seed=7),
}


@pytest.fixture(scope="module", params=sorted(CLOUDS))
def run(request, tmp_path_factory):
    """A cloud, harvo's files for it, and the console text of that run."""
    points = CLOUDS[request.param]()
    d = tmp_path_factory.mktemp(request.param)
    model, q, b = d / "model.m", d / "q.txt", d / "b.txt"
    write_m(model, points)
    done = subprocess.run([harvo_binary(), str(model), str(q), str(b)], capture_output=True)
    # Decoded as they are: the progress lines end in "\r", which text mode
    # would turn into "\n".
    stdout, stderr = done.stdout.decode(), done.stderr.decode()
    assert done.returncode == 0, stderr
    return {"name": request.param, "points": points, "model": model, "q": q, "b": b,
            "stdout": stdout, "stderr": stderr}


def test_laplacian_prints_the_numbers_of_harvos_files(run):
    # The patch must reach the rim repair, the sphere must not.
    assert ("boundry detected" in run["stdout"]) == (run["name"] == "patch")
    n = len(run["points"])
    Q, B = harvo.laplacian(run["points"])
    assert isinstance(Q, sp.csr_matrix) and Q.shape == (n, n) and Q.dtype == np.float64
    assert B.shape == (n,) and B.dtype == np.float64

    assert "".join("%4.20f " % v for v in B) == run["b"].read_text()

    expected = q_text_by_pair(run["q"].read_text())
    coo = Q.tocoo()
    got = {(int(i) + 1, int(j) + 1): "%4.20f" % v for i, j, v in zip(coo.row, coo.col, coo.data)}
    assert got.keys() == expected.keys()
    wrong = [(p, got[p], expected[p]) for p in expected if got[p] != expected[p]]
    assert not wrong, "%d values differ, first: %s" % (len(wrong), wrong[:3])

    # What the operator is: rows sum to zero, off-diagonal weights positive.
    assert np.abs(np.asarray(Q.sum(axis=1))).max() < 1e-12 * np.abs(Q.diagonal()).max()
    off = Q - sp.diags(Q.diagonal())
    assert off.data.min() >= 0.0 and (B > 0).all()


def test_every_thread_count_gives_the_same_result_and_text(run, capfd):
    capfd.readouterr()
    want_q, want_b = harvo.laplacian(run["points"], threads=1, verbose=True)
    want_text = capfd.readouterr()
    assert "i: 0\r" in want_text.out
    for threads in (2, 3, 7, None):
        q, b = harvo.laplacian(run["points"], threads=threads, verbose=True)
        assert_same_matrix(q, want_q)
        assert np.array_equal(b, want_b), threads
        assert capfd.readouterr() == want_text, threads


@pytest.mark.parametrize("threads", [0, -1, 4097, 1.5, "2", True])
def test_laplacian_refuses_a_thread_count_that_is_none(threads):
    with pytest.raises(ValueError, match=r"threads must be None or an int from 1 to 4096"):
        harvo.laplacian(SPHERE, threads=threads)


def test_load_and_read_m_agree_with_numpy_on_harvos_files(run):
    Q, B = harvo.load(run["q"], run["b"])
    Qn, Bn = numpy_load(run["q"], run["b"])
    assert_same_matrix(Q, Qn)
    assert np.array_equal(B, Bn)
    assert Q.has_sorted_indices and Q.indices.dtype == np.int32
    assert np.array_equal(harvo.read_m(run["model"]), run["points"])


def test_point_layouts_give_one_result():
    points = unit_sphere(200, seed=3)
    Q, B = harvo.laplacian(points)
    for other in (np.asfortranarray(points), points.tolist(), points.astype(np.longdouble),
                  np.column_stack([points, points])[:, :3]):  # a strided view
        Qo, Bo = harvo.laplacian(other)
        assert_same_matrix(Qo, Q)
        assert np.array_equal(Bo, B)


def run_threads(*targets):
    """Runs each target on a thread of its own and waits for all."""
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_concurrent_calls_give_the_serial_results(capfd):
    clouds = [unit_sphere(300, seed=s) for s in (1, 2, 3)]
    serial = [harvo.laplacian(c) for c in clouds]
    results = [None] * len(clouds)

    def work(k):
        results[k] = harvo.laplacian(clouds[k])

    run_threads(*[lambda k=k: work(k) for k in range(len(clouds))])
    for (Q, B), (Qs, Bs) in zip(results, serial):
        assert_same_matrix(Q, Qs)
        assert np.array_equal(B, Bs)
    # Every redirection was undone: the descriptors reach their files again.
    os.write(1, b"out after\n")
    os.write(2, b"err after\n")
    out, err = capfd.readouterr()
    assert out == "out after\n" and err == "err after\n"


def test_verbose_text_is_the_programs_own(run, capfd):
    harvo.laplacian(run["points"], verbose=True)
    out, err = capfd.readouterr()
    # The program's standard output around the operator's lines: the vertex
    # count before, the saving lines after; its standard error goes on with
    # the writer's lines.
    first_line_end = run["stdout"].index("\n") + 1
    same = run["stdout"][first_line_end:run["stdout"].index("saving q matrix to:")] == out
    assert same, "the call's standard output text is not the program's"
    assert err.startswith("cal_sym_pcd_qb to reserve for IJSB .\n")
    assert run["stderr"].startswith(err)


def test_calls_on_two_threads_run_at_once_with_their_own_messages(capsys):
    good, bad = unit_sphere(400, seed=4), np.tile([1.0, 2.0, 3.0], (12, 1))
    harvo.laplacian(good, verbose=True)
    good_text = capsys.readouterr()
    assert "generate_varnoskite_symmetric_matrix_sparse\n" in good_text.out

    barrier = threading.Barrier(2)
    failures = {}

    def work(name, points):
        barrier.wait()
        try:
            harvo.laplacian(points, verbose=True)
        except ValueError as e:
            failures[name] = str(e)

    run_threads(lambda: work("good", good), lambda: work("bad", bad))
    # Each call's text in one piece, and the failure's message its own.
    assert list(failures) == ["bad"]
    assert failures["bad"] == ("harvo.laplacian: no result: cal_sym_pcd_qb: the average spacing "
                               "of the points is 0; it must be positive and finite")
    out, err = capsys.readouterr()
    same = out == good_text.out
    assert same, "the good call's text was cut or mixed"
    bad_line = failures["bad"][len("harvo.laplacian: no result: "):] + "\n"
    assert err in (good_text.err + bad_line, bad_line + good_text.err)

    # No call waits for another: small calls keep finishing while a large
    # one runs. The large one is a line of points: all its rows are computed
    # before it fails, with nothing to do after the core (behind a
    # process-wide lock, no small call would finish before it ends).
    large = np.column_stack([np.arange(40000.0), np.zeros(40000), np.zeros(40000)])
    small = unit_sphere(60, seed=7)
    large_started, large_done = threading.Event(), threading.Event()
    finished_during_large = []

    def run_large():
        large_started.set()
        try:
            harvo.laplacian(large)
        except ValueError as e:
            failures["large"] = str(e)
        large_done.set()

    def run_small():
        large_started.wait()
        while not large_done.is_set():
            harvo.laplacian(small)
            if not large_done.is_set():
                finished_during_large.append(1)

    run_threads(run_large, run_small)
    assert "no point has a positive area" in failures["large"]
    assert len(finished_during_large) >= 3


def test_console_text_only_when_verbose(capfd, tmp_path):
    points = unit_sphere(100, seed=5)
    harvo.laplacian(points)
    assert capfd.readouterr() == ("", "")
    harvo.laplacian(points, verbose=True)
    out, err = capfd.readouterr()
    assert "generate_varnoskite_symmetric_matrix_sparse" in out
    assert "cal_sym_pcd_qb reservation done." in err

    model = tmp_path / "bad_line.m"
    model.write_text("Vertex 1 0 0 0\nVertex 2 x 0 0\n")
    harvo.read_m(model)
    assert capfd.readouterr() == ("", "")
    harvo.read_m(model, verbose=True)
    assert "lexical_cast fail" in capfd.readouterr().out


def test_read_m_reads_vertex_lines_only(tmp_path):
    points = np.random.default_rng(11).normal(scale=1e3, size=(30, 3))
    points[0] = [1e-300, -0.0, 5e-324]
    text = "# a comment\n"
    for k, p in enumerate(points):
        text += "Vertex %d  %.17g %.17g %.17g {normal=(0 0 1)}\n" % (k + 1, *p)
        if k == 10:
            text += "Vertex 99 1 2 oops\n"  # skipped by the reader
            text += "Face 1 1 2 3\nVertexx 1 2 3 4\nVertex 1 2 3\n"
    model = tmp_path / "model.m"
    model.write_text(text)
    with pytest.warns(UserWarning, match=r"harvo.read_m: 2 lines that begin with Vertex in the "
                      r"model file .*model.m could not be read; the first is line 13$"):
        got = harvo.read_m(str(model))
    assert got.shape == (30, 3) and got.dtype == np.float64
    assert np.array_equal(got, points)

    (tmp_path / "empty.m").write_text("Face 1 1 2 3\n")
    assert harvo.read_m(tmp_path / "empty.m").shape == (0, 3)
    with pytest.raises(FileNotFoundError):
        harvo.read_m(tmp_path / "missing.m")


@pytest.mark.parametrize("name, data", [
    ("CR LF", b"Vertex 1 1 2 3\r\nVertex 2 4 5 6\r\n"),
    ("byte-order mark", b"\xef\xbb\xbfVertex 1 1 2 3\nVertex 2 4 5 6\n"),
])
def test_read_m_takes_models_as_they_come(tmp_path, recwarn, name, data):
    model = tmp_path / "model.m"
    model.write_bytes(data)
    assert np.array_equal(harvo.read_m(model), [[1, 2, 3], [4, 5, 6]]), name
    assert len(recwarn) == 0


def test_read_m_refuses_what_holds_no_readable_vertex(tmp_path):
    with pytest.raises(IsADirectoryError):
        harvo.read_m(tmp_path)
    model = tmp_path / "model.m"
    model.write_text("Face 1 1 2 3\nVertex 1 0 0\nVertex\t2\t0\t0\t0\n")
    with pytest.raises(ValueError, match=r"none of the 2 lines that begin with Vertex in the model "
                       r"file .*model.m could be read; the first is line 2"):
        harvo.read_m(model)


@pytest.mark.parametrize("name, text, warned", [
    ("cut.xyz", "0 0 0\n1 0 0\n0 1 -0.", True),
    ("cut.m", "Vertex 1 0 0 0\nVertex 2 1 0 -0.", True),
    ("whole.xyz", "0 0 0\n1 0 0\n0 1 -0.5\n", False),
    ("comment.m", "Vertex 1 0 0 0\n# end", False),
])
def test_a_model_ending_inside_its_last_vertex_warns(tmp_path, name, text, warned):
    path = tmp_path / name
    path.write_text(text)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        harvo.read_points(path)
    cut = [w for w in seen if "ends inside its last line" in str(w.message)]
    assert len(cut) == (1 if warned else 0), [str(w.message) for w in seen]


def test_read_points_gives_read_ms_bits_in_every_format(tmp_path):
    # bench/convert_model.py writes horse.m as ASCII and binary (LE, BE) PLY,
    # OFF, OBJ and XYZ with round-trip digits or the doubles themselves.
    horse = ROOT / "data" / "horse.m"
    subprocess.run([sys.executable, str(ROOT / "bench" / "convert_model.py"), str(horse),
                    str(tmp_path)], check=True, capture_output=True)
    expected = harvo.read_m(horse)
    names = ["horse.ply", "horse_le.ply", "horse_be.ply", "horse.off", "horse.obj", "horse.xyz"]
    for name in names + [str(horse)]:
        got = harvo.read_points(tmp_path / name)
        assert got.shape == expected.shape and got.dtype == np.float64, name
        assert got.tobytes() == expected.tobytes(), name
    with pytest.warns(UserWarning, match=r"no vertex line in the model file .*horse_be.ply; "
                      r"harvo.read_points reads PLY files"):
        assert harvo.read_m(tmp_path / "horse_be.ply").shape == (0, 3)


@pytest.mark.parametrize("name, data, error, message", [
    ("short.ply", b"ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\n"
     b"property float y\nproperty float z\nend_header\n1 2 3\n", ValueError,
     r"harvo.read_points: the PLY file .*short.ply ends before vertex 2 of 5"),
    ("empty.OFF", b"", ValueError, r"the OFF file .*empty.OFF is empty"),
    ("faces.m", b"Face 1 1 2 3\n", ValueError, r"no vertex line in the model file .*faces.m"),
    ("missing.xyz", None, FileNotFoundError, r"missing.xyz"),
])
def test_read_points_refuses_broken_files(tmp_path, name, data, error, message):
    path = tmp_path / name
    if data is not None:
        path.write_bytes(data)
    with pytest.raises(error, match=message):
        harvo.read_points(path)


def test_load_sums_repeated_pairs(tmp_path):
    q, b = tmp_path / "q.txt", tmp_path / "b.txt"
    q.write_text("1 3 0.5\n3 1 0.5\n1 3 0.25\n1 1 -0.75\n2 2 0\n3 3 -0.5\n4 4 1e-3\n")
    b.write_text("0.1 0.2 0.3 0.4 ")
    Q, B = harvo.load(q, b)
    Qn, Bn = numpy_load(q, b)
    assert_same_matrix(Q, Qn)
    assert np.array_equal(B, Bn)
    assert Q[0, 2] == 0.75 and Q[1].nnz == 1  # the explicit zero is kept

    q.write_text("")
    b.write_text("")
    Q, B = harvo.load(q, b)
    assert Q.shape == (0, 0) and B.shape == (0,)


def test_load_across_read_blocks(tmp_path):
    # More than one 16 MiB block, so lines straddle a block boundary; a bad
    # line at the very end must still be counted right. Distinct off-diagonal
    # pairs, then every row's diagonal as harvo writes them: how scipy orders
    # the sum of a repeated pair is its own business.
    rng = np.random.default_rng(8)
    n, m = 1000, 600_000
    off = np.flatnonzero(~np.eye(n, dtype=bool))
    i, j = np.divmod(rng.choice(off, size=m, replace=False), n) + np.ones((2, 1), dtype=int)
    v = rng.normal(size=m)
    q, b = tmp_path / "q.txt", tmp_path / "b.txt"
    body = "".join("%d %d %4.20f\n" % t for t in zip(i, j, v))
    body += "".join("%d %d %4.20f\n" % (r, r, -1.0) for r in range(1, n + 1))
    assert len(body) > (1 << 24)
    q.write_text(body)
    b.write_text("".join("%4.20f " % x for x in rng.uniform(0.5, 1.0, size=n)))
    Q, B = harvo.load(q, b)
    Qn, Bn = numpy_load(q, b)
    assert_same_matrix(Q, Qn)
    assert np.array_equal(B, Bn)

    q.write_text(body + "1 2\n")
    with pytest.raises(ValueError, match="line %d: 2 fields" % (m + n + 1)):
        harvo.load(q, b)


# The reader is the one harvo-eigs uses; its whole table of malformed files is
# in tests/test_result_reader.cpp. Here: that its refusals arrive as
# ValueError with its message, and the cases the issue named for harvo.load.
@pytest.mark.parametrize("q_text, b_text, message", [
    ("1 2 0.5\n2 1\n", "1 2 ", r"^harvo\.load: Q file .*q\.txt, line 2: 2 fields"),
    ("1 2 nan\n", "1 2 ", r"q\.txt, line 1: value \"nan\" is not a finite number$"),
    ("1 1 -1\n2 2 -1\n", "1 0 ", r"b\.txt, value 2 \"0\" is not greater than 0"),
    ("1 1 -1\n2 2 -1\n", "1 -2 ", r"b\.txt, value 2 \"-2\" is not greater than 0"),
    ("1 2 0.5\n2 1 0.5\n1 1 -0.5\n", "1 2 ", r"q\.txt, row 2 has no diagonal element"),
    ("1 1 -0.5\n2 2 -0.", "1 2 ", r"q\.txt, line 2: the file ends inside this line"),
    # A B file cut after a space looks whole: Q's index beyond it blames B.
    ("1 1 -1\n2 2 -1\n3 3 -1\n", "1 2 ",
     r"^harvo\.load: B file .*b\.txt holds 2 values, too few for its Q file \(Q file .*q\.txt, "
     r"line 3: row index 3 is outside 1\.\.2 .*\): the B file may be cut short$"),
])
def test_load_rejects_malformed_files(tmp_path, q_text, b_text, message):
    q, b = tmp_path / "q.txt", tmp_path / "b.txt"
    q.write_text(q_text)
    b.write_text(b_text)
    with pytest.raises(ValueError, match=message):
        harvo.load(q, b)


@pytest.mark.parametrize("at", [1, 2, 3])
def test_load_refuses_a_pair_that_a_kill_among_the_renames_left(tmp_path, at):
    # harvo killed before the rename of Q (1), of B (2) or after both (3),
    # by the test hook of its commit, over harvo's pair for another cloud of
    # as many points: the files are each the earlier or the new one, and
    # load refuses them with one line until harvo runs again.
    q, b = tmp_path / "q.txt", tmp_path / "b.txt"
    for seed in (1, 2):
        write_m(tmp_path / ("m%d.m" % seed), unit_sphere(200, seed=seed))
    assert subprocess.run([harvo_binary(), str(tmp_path / "m1.m"), str(q), str(b)],
                          capture_output=True).returncode == 0
    old = (q.read_bytes(), b.read_bytes())
    args = [harvo_binary(), str(tmp_path / "m2.m"), str(q), str(b)]
    done = subprocess.run(args, capture_output=True,
                          env=dict(os.environ, HARVO_TEST_KILL_AT_RENAME=str(at)))
    assert done.returncode == -9
    assert (q.read_bytes() != old[0], b.read_bytes() != old[1]) == (at >= 2, at >= 3)
    with pytest.raises(ValueError, match=r"^harvo\.load: the B file .*b\.txt may not match the "
                       r"files written with it: a run of harvo was interrupted .*; run harvo "
                       r"again to write them anew$") as refused:
        harvo.load(q, b)
    assert "\n" not in str(refused.value)
    assert subprocess.run(args, capture_output=True).returncode == 0
    Q, B = harvo.load(q, b)
    assert Q.shape == (200, 200) and sorted(os.listdir(tmp_path)) == [
        "b.txt", "m1.m", "m2.m", "q.txt"]


def test_load_refuses_harvos_q_file_cut_short(run, tmp_path):
    # The first 30,000 bytes of a real Q file, and the file without its last
    # 100 diagonals: refused, naming the first row without its diagonal.
    n = len(run["points"])
    text = run["q"].read_text()
    cut = tmp_path / "q.txt"
    cut.write_text(text[:30000])
    with pytest.raises(ValueError, match=r"q\.txt, (line \d+: the file ends inside|row 1 has no)"):
        harvo.load(cut, run["b"])
    lines = text.splitlines(keepends=True)
    cut.write_text("".join(lines[:-100]))
    with pytest.raises(ValueError, match=r"row %d has no diagonal element" % (n - 99)):
        harvo.load(cut, run["b"])


@pytest.mark.parametrize("missing", ["q", "b"])
def test_load_names_a_file_it_cannot_open(tmp_path, missing):
    paths = {"q": tmp_path / "q.txt", "b": tmp_path / "b.txt"}
    paths["q"].write_text("1 1 0.5\n")
    paths["b"].write_text("1 ")
    paths[missing].unlink()
    with pytest.raises(FileNotFoundError) as caught:
        harvo.load(paths["q"], paths["b"])
    assert caught.value.filename == str(paths[missing])
    # A directory is an OSError too (it was a MemoryError), naming the folder.
    paths[missing] = tmp_path
    with pytest.raises(IsADirectoryError) as caught:
        harvo.load(paths["q"], paths["b"])
    assert caught.value.filename == str(tmp_path)


def _with(points, row, value):
    points = points.copy()
    points[row] = value
    return points


SPHERE = unit_sphere(40, seed=9)


@pytest.mark.parametrize("points, message", [
    (SPHERE[:, :2], r"\(n, 3\) array .* shape \(40, 2\)"),
    (SPHERE.ravel(), r"shape \(120,\)"),
    (SPHERE.reshape(2, 20, 3), r"shape \(2, 20, 3\)"),
    (np.zeros((0, 3)), r"0 points given; at least 11"),
    (SPHERE[:10], r"10 points given; at least 11"),
    (_with(SPHERE, 7, [0.0, np.nan, 0.0]), r"points\[7, 1\] is nan; every coordinate must be finite"),
    (_with(SPHERE, 39, [0.0, 0.0, -np.inf]), r"points\[39, 2\] is -inf"),
    (np.tile([1.0, 2.0, 3.0], (12, 1)), r"cal_sym_pcd_qb: the average spacing of the points is 0"),
    (SPHERE * 1e300, r"cal_sym_pcd_qb: coordinates up to .*e\+299 overflow the squared distances"),
    (SPHERE * 1e-300, r"cal_sym_pcd_qb: coordinates up to .*e-30[01] are too small for the kernel"),
    (SPHERE * 1e100, r"the kernel weights underflow \(the spacing must be at most about 3.57e\+75\)"),
    ([[float(k), 0.0, 0.0] for k in range(11)], r"cal_sym_pcd_qb: no point has a positive area"),
    ([["a", "b", "c"]] * 12, r"could not convert"),
    (SPHERE + 1j, r"must be real"),
])
def test_laplacian_rejects_bad_points(capfd, points, message):
    with pytest.raises(ValueError, match=message):
        harvo.laplacian(points)
    # Quiet even on failure, and the descriptors are back in place.
    os.write(2, b"after\n")
    assert capfd.readouterr() == ("", "after\n")


def test_eigs_agrees_with_scipy_eigsh_on_a_sphere():
    q, b = harvo.laplacian(unit_sphere(1500, 11))
    lam, phi = harvo.eigs(q, b, 10)
    assert lam.shape == (10,) and phi.shape == (1500, 10)
    # scipy on the same symmetrised matrix (harvo-eigs averages Q with Q^T
    # and sets the diagonal so that every row sums to zero).
    from scipy.sparse.linalg import eigsh
    s = (q + q.T) / 2
    s = s - sp.diags(s.diagonal()) - sp.diags(np.asarray(s.sum(axis=1)).ravel() - s.diagonal())
    mu, _ = eigsh(-s, k=10, M=sp.diags(b), sigma=-1e-8)
    np.testing.assert_allclose(-lam, np.sort(mu), rtol=1e-8, atol=1e-9)
    assert np.all(lam <= 0) and np.all(np.diff(np.abs(lam)) >= 0)
    np.testing.assert_allclose(phi.T @ (b[:, None] * phi), np.eye(10), atol=1e-9)
    np.testing.assert_allclose(s @ phi, b[:, None] * phi * lam, atol=1e-7)
    w = np.sqrt(b)[:, None] * phi  # the sign makes w's largest entry positive
    assert np.all(w.max(axis=0) >= -w.min(axis=0))
    lam_amd, _ = harvo.eigs(q, b, 10, ordering="amd")
    np.testing.assert_allclose(lam_amd, lam, rtol=1e-8, atol=1e-9)
    # The iterative solver: the same pairs (the same signs) through the same core.
    lam_it, phi_it = harvo.eigs(q, b, 10, solver="iterative")
    np.testing.assert_allclose(lam_it, lam, rtol=1e-8, atol=1e-9)
    groups = np.abs(np.diff(lam)) > 1e-6 * np.abs(lam[1:])  # single values among the first 9
    for j in range(9):
        if (j == 0 or groups[j - 1]) and groups[j]:
            np.testing.assert_allclose(phi_it[:, j], phi[:, j], atol=1e-6)


NEGATIVE_WEIGHTS = sp.diags([-1.0, -1.0, -1.0], 1, shape=(4, 4)).tocsr()


@pytest.mark.parametrize("q, b, k, error, message", [
    (NEGATIVE_WEIGHTS + NEGATIVE_WEIGHTS.T, np.ones(4), 2, ValueError,
     "not negative semidefinite"),
    (-sp.eye(4), np.ones(3), 2, ValueError, "B holds 3 values"),
    (-sp.eye(4), np.ones(4), 4, ValueError, "must lie in 1..3"),
    (-sp.eye(4), [1, 1, 0, 1], 2, ValueError, "B entry 3"),
    (sp.csr_matrix(np.ones((2, 3))), np.ones(2), 1, ValueError, "must be square"),
    (-sp.eye(4), np.ones(4), 1.5, ValueError, "whole number"),
])
def test_eigs_rejects_what_it_cannot_solve(q, b, k, error, message):
    for solver in ("direct", "iterative"):
        with pytest.raises(error, match=message):
            harvo.eigs(q, b, k, solver=solver)
    with pytest.raises(ValueError, match='solver must be "direct" or "iterative", got "lobpcg"'):
        harvo.eigs(-sp.eye(4) + sp.eye(4, k=1) + sp.eye(4, k=-1), np.ones(4), 1, solver="lobpcg")


def uneven_sphere(n, seed):
    """A unit sphere whose lower half is sampled 10x more sparsely."""
    p = unit_sphere(8 * n, seed)
    keep = (p[:, 2] >= 0) | (np.random.default_rng(seed + 1).uniform(size=len(p)) < 0.1)
    return p[keep][:n]


def test_a_coarse_open_sheet_warns_with_the_open_surface_line_alone(recwarn):
    # 1,000 random points of the unit square: much of it at the rim.
    square = np.c_[np.random.default_rng(4).uniform(size=(1000, 2)), np.zeros(1000)]
    harvo.laplacian(square)
    texts = [str(w.message) for w in recwarn]
    assert len(texts) == 1, texts
    assert texts[0].startswith("harvo: open surface: "), texts
    assert texts[0].endswith("; --adaptive treats rims"), texts


def test_uneven_clouds_warn_and_adaptive_gives_harvos_adaptive_files(tmp_path, recwarn):
    uniform, uneven = unit_sphere(2000, seed=5), uneven_sphere(2000, seed=6)
    harvo.laplacian(uniform)
    assert not [w for w in recwarn if "uneven sampling" in str(w.message)]
    with pytest.warns(UserWarning, match=r"^harvo: uneven sampling: .*; consider --adaptive$"):
        harvo.laplacian(uneven)

    model, q, b = tmp_path / "uneven.m", tmp_path / "q.txt", tmp_path / "b.txt"
    write_m(model, uneven)
    done = subprocess.run([harvo_binary(), "--adaptive", str(model), str(q), str(b)],
                          capture_output=True)
    assert done.returncode == 0, done.stderr
    recwarn.clear()
    Q, B = harvo.laplacian(uneven, adaptive=True)
    assert not recwarn.list
    # The files hold the values as "%4.20f" text: compared as that text.
    assert "".join("%4.20f " % v for v in B) == b.read_text()
    coo = Q.tocoo()
    got = {(int(i) + 1, int(j) + 1): "%4.20f" % v for i, j, v in zip(coo.row, coo.col, coo.data)}
    assert got == q_text_by_pair(q.read_text())


def test_normals_give_harvos_files_for_a_ply_with_those_normals(tmp_path):
    # A sphere whose normals (outward, not of length 1) are written as PLY
    # nx ny nz: the module and harvo --adaptive --normals agree to the text.
    pts = uneven_sphere(1500, seed=8)
    normals = 3.0 * pts
    normals[::7] *= -1  # some turned inward: pairs across them are left out
    model, q, b = tmp_path / "s.ply", tmp_path / "q.txt", tmp_path / "b.txt"
    with open(model, "w") as f:
        f.write("ply\nformat ascii 1.0\nelement vertex %d\nproperty double x\nproperty double y\n"
                "property double z\nproperty double nx\nproperty double ny\nproperty double nz\n"
                "end_header\n" % len(pts))
        for p, n in zip(pts, normals):
            f.write("%.17g %.17g %.17g %.17g %.17g %.17g\n" % (*p, *n))
    done = subprocess.run([harvo_binary(), "--adaptive", "--normals", str(model), str(q), str(b)],
                          capture_output=True)
    assert done.returncode == 0, done.stderr
    assert b"back-facing pairs left out" in done.stderr
    Q, B = harvo.laplacian(pts, adaptive=True, normals=normals)
    assert "".join("%4.20f " % v for v in B) == b.read_text()
    coo = Q.tocoo()
    got = {(int(i) + 1, int(j) + 1): "%4.20f" % v for i, j, v in zip(coo.row, coo.col, coo.data)}
    assert got == q_text_by_pair(q.read_text())
    # No pair joins a point turned inward to one facing out; without the
    # normals such pairs are there.
    flipped = np.zeros(len(pts), dtype=bool)
    flipped[::7] = True

    def across(matrix):
        m = matrix.tocoo()
        kept = m.data != 0
        return int(np.count_nonzero(flipped[m.row[kept]] != flipped[m.col[kept]]))

    plain, _ = harvo.laplacian(pts, adaptive=True)
    assert across(Q) == 0
    assert across(plain) > 0


@pytest.mark.parametrize("kwargs, message", [
    (dict(normals=np.ones((100, 3))), "normals work only with adaptive=True"),
    (dict(adaptive=True, normals=np.ones((99, 3))), r"normals must be an \(n, 3\) array"),
    (dict(adaptive=True, normals=np.ones(300)), r"normals must be an \(n, 3\) array"),
    (dict(adaptive=True, normals=np.vstack([np.zeros((2, 3)), np.ones((98, 3))])),
     "2 of the 100 normals are 0 or not finite"),
    (dict(adaptive=True, normals=np.full((100, 3), np.nan)), "100 of the 100 normals"),
])
def test_laplacian_refuses_bad_normals(kwargs, message):
    with pytest.raises(ValueError, match=message):
        harvo.laplacian(unit_sphere(100, seed=3), **kwargs)


def test_an_adaptive_q_in_more_pieces_than_its_points_warns():
    # A wavy sheet whose normals face +z except at two folded triangles:
    # with normals, each triangle is a piece of Q of its own.
    m = 50
    rng = np.random.default_rng(3)
    i, j = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
    x = i.ravel() / m + rng.uniform(-0.002, 0.002, m * m)
    y = j.ravel() / m + rng.uniform(-0.002, 0.002, m * m)
    points = np.column_stack([x, y, 0.05 * np.sin(3 * x)])
    normals = np.tile([0.0, 0.0, 1.0], (m * m, 1))
    for a, b in ((12, 15), (35, 30)):
        normals[[a * m + b, (a + 1) * m + b, a * m + b + 1]] = [0.0, 0.0, -1.0]
    with pytest.warns(UserWarning) as caught:
        harvo.laplacian(points, adaptive=True, normals=normals, threads=2)
    texts = [str(w.message) for w in caught]
    assert len(texts) == 1
    assert texts[0].startswith("harvo: Q's graph falls into 3 pieces where the points form 1 ")
    assert "the smallest hold 3, 3 and 2494 points" in texts[0]
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        harvo.laplacian(points, adaptive=True, threads=2)
        harvo.laplacian(points, adaptive=True, normals=np.tile([0.0, 0.0, 1.0], (m * m, 1)),
                        threads=2)


# Under a limit of the address space (the current size plus 100 MB, set in
# the child after the imports, so the same on every machine), the module's
# calls raise MemoryError and the interpreter goes on: harvo.laplacian of
# 200,000 points (Q alone needs some 300 MB), harvo.eigs (OpenBLAS's work
# buffer does not fit: MemoryError, not a hang); a k beyond any integer is a
# ValueError.
LIMITED_CHILD = r"""
import resource, sys
import numpy as np
import harvo
Q, B = harvo.laplacian(np.asarray(%r))
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (100 << 20), resource.RLIM_INFINITY))
rng = np.random.default_rng(1)
P = rng.normal(size=(200000, 3))
P /= np.linalg.norm(P, axis=1)[:, None]
for name, call in [("laplacian", lambda: harvo.laplacian(P)),
                   ("eigs", lambda: harvo.eigs(Q, B, 5)),
                   ("eigs k", lambda: harvo.eigs(Q, B, 10**30))]:
    try:
        call()
        print(name, "ok")
    except Exception as e:
        print(name, type(e).__name__)
print("alive")
"""


def test_calls_under_an_address_space_limit_raise_memory_error_and_the_interpreter_goes_on():
    points = unit_sphere(400, 3).tolist()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", LIMITED_CHILD % (points,)], capture_output=True,
                         text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:4] == ["laplacian MemoryError", "eigs MemoryError",
                                          "eigs k ValueError", "alive"], run.stdout + run.stderr


# One point far from the rest sets the kernel width: harvo.laplacian warns
# with harvo's line (its own name and option) and returns Q; where that Q
# would not fit in the memory left (the current address space plus 200 MB,
# set in the child after the imports, so the same on every machine) it
# raises MemoryError before the rows, after the same warning.
FAR_CHILD = r"""
import resource, sys, warnings
import numpy as np
import harvo
def cloud(n):
    p = np.random.default_rng(5).normal(size=(n, 3))
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    return np.vstack([p, [[1e4, 0.0, 0.0]]])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    Q, B = harvo.laplacian(cloud(1500), threads=2)
print(Q.shape[0], Q.nnz > 1500 * 1000)
print("|".join(str(w.message) for w in caught))
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (200 << 20), resource.RLIM_INFINITY))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        harvo.laplacian(cloud(8000), threads=1)
        print("ok")
    except MemoryError as e:
        print("MemoryError", e)
print("|".join(str(w.message) for w in caught))
"""


def test_a_width_set_by_a_far_point_warns_and_a_q_beyond_memory_is_a_memory_error():
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", FAR_CHILD], capture_output=True, text=True,
                         env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.split("\n")
    assert lines[0] == "1501 True", run.stdout
    for warned in (lines[1].split("|")[0], lines[3]):
        assert warned.startswith("harvo.laplacian: the kernel width is set by 1 far point: "), \
            run.stdout
        assert warned.endswith("per point); remove them from the model or use adaptive=True"), \
            run.stdout
    assert lines[2].startswith("MemoryError harvo.laplacian: Q would take about "), run.stdout
    assert lines[2].endswith(" GB are left (the address-space limit); no result computed"), \
        run.stdout
