"""harvo's binary result files (npz, mtx, mat) read by scipy's own readers
and by harvo.load: the matrix of the text to its twenty decimals, and the
doubles of harvo.laplacian bit for bit."""
import os
import subprocess
import zipfile

import numpy as np
import pytest
import scipy.io as sio
import scipy.sparse as sp

import harvo

from test_harvo import harvo_binary, unit_sphere, write_m


def same_bits(a, b):
    a = sp.csr_matrix(a)
    b = sp.csr_matrix(b)
    a.sort_indices()
    b.sort_indices()
    return (a.shape == b.shape and np.array_equal(a.indptr, b.indptr)
            and np.array_equal(a.indices, b.indices)
            and np.array_equal(a.data.view(np.int64), b.data.view(np.int64)))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """harvo's files of one cloud in every format, and the cloud's Q and B."""
    d = tmp_path_factory.mktemp("formats")
    points = unit_sphere(700, 11)
    write_m(d / "s.m", points)
    exe = harvo_binary()
    for args in (["q.txt", "b.txt"], ["q.npz"], ["--compress", "qc.npz"], ["q.mat", "-"],
                 ["q.mtx", "b.mtx"]):
        subprocess.run([exe, "-q", "--threads", "2", str(d / "s.m")]
                       + [a if a.startswith("-") else str(d / a) for a in args], check=True)
    q, b = harvo.laplacian(points)
    return d, q, b


def test_scipy_reads_each_format_into_the_operators_doubles(runs):
    d, q, b = runs
    qt, bt = harvo.load(d / "q.txt", d / "b.txt")
    loaded = {
        "npz": (sp.load_npz(d / "q.npz"), np.load(d / "q.npz")["B"]),
        "npz deflated": (sp.load_npz(d / "qc.npz"), np.load(d / "qc.npz")["B"]),
        "mtx": (sio.mmread(str(d / "q.mtx")), sio.mmread(str(d / "b.mtx")).ravel()),
        "mat": (sio.loadmat(str(d / "q.mat"))["Q"], sio.loadmat(str(d / "q.mat"))["B"].ravel()),
    }
    for name, (qf, bf) in loaded.items():
        assert same_bits(qf, q), name
        assert np.array_equal(bf, b), name
        # The text holds the same pairs, each value to twenty decimals.
        qc = sp.csr_matrix(qf)
        qc.sort_indices()
        assert np.array_equal(qc.indptr, qt.indptr) and np.array_equal(qc.indices, qt.indices), name
        assert abs(sp.csr_matrix(qf) - qt).max() <= 5.1e-21 + 1e-16 * abs(qt).max(), name
        assert np.all(np.abs(bf - bt) <= 5.1e-21 + 1e-16 * bt), name


def test_harvo_load_reads_each_format(runs):
    d, q, b = runs
    for args in (("q.npz",), ("qc.npz", "-"), ("q.mat",), ("q.mtx", "b.mtx")):
        qf, bf = harvo.load(*[d / a if a != "-" else a for a in args])
        assert qf.indices.dtype == np.int32 and qf.indptr.dtype == np.int32, args
        assert same_bits(qf, q), args
        assert np.array_equal(bf, b), args


def test_the_npz_layout_is_load_npzs(runs):
    d, _, _ = runs
    with zipfile.ZipFile(d / "q.npz") as z:
        assert sorted(z.namelist()) == ["B.npy", "data.npy", "format.npy", "indices.npy",
                                        "indptr.npy", "shape.npy"]
        assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())
        assert z.testzip() is None  # every CRC-32 right
    with zipfile.ZipFile(d / "qc.npz") as z:
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
        assert z.testzip() is None
    f = np.load(d / "q.npz")
    assert f["format"].dtype == np.dtype("<U3") and f["format"].shape == ()
    assert f["format"].item() == "csr"
    assert f["shape"].dtype == np.int64 and list(f["shape"]) == [700, 700]
    assert f["data"].dtype == np.float64 and f["indices"].dtype == np.int32


def test_harvo_load_refuses_a_damaged_file_with_one_line(runs, tmp_path):
    d, _, _ = runs
    whole = (d / "q.npz").read_bytes()
    cut = tmp_path / "cut.npz"
    cut.write_bytes(whole[: len(whole) // 2])
    with pytest.raises(ValueError, match=r"^harvo.load: Q file .*cut.npz: not a ZIP archive"):
        harvo.load(cut)
    with pytest.raises(ValueError, match="holds B as well"):
        harvo.load(d / "q.npz", d / "b.txt")
    with pytest.raises(ValueError, match="needs its B file"):
        harvo.load(d / "q.mtx")
    with pytest.raises(FileNotFoundError):
        harvo.load(tmp_path / "none.npz")
