"""harvo's point-cloud Laplace operator in memory, as scipy matrices.

    import harvo
    Q, B = harvo.laplacian(points)      # points: (n, 3) array of x, y, z
    V = harvo.read_m("model.m")         # vertices of an M model, (n, 3)
    V = harvo.read_points("scan.ply")   # vertices of any model harvo reads
    Q, B = harvo.load("q.txt", "b.txt")  # harvo's result files, parsed in C++
    Q, B = harvo.load("q.npz")          # or .mat, or ("q.mtx", "b.mtx")
    lam, phi = harvo.eigs(Q, B, 10)     # the 10 eigenpairs nearest 0
    harvo.__version__                   # the project's version, e.g. "0.1"

Q is an n x n scipy.sparse.csr_matrix, symmetric (up to pairs at the very
edge of the search radius, stored from one side only) with rows that sum to
zero and negative semidefinite; B is a 1-D float64 array of n area weights.
The eigenproblem of the sampled surface is Q v = lambda B v with lambda <= 0:

    lam, phi = harvo.eigs(Q, B, 10)     # lam <= 0, ascending |lambda|

harvo.eigs is harvo-eigs's solver (a sparse Cholesky factor of the shifted
problem and a block Lanczos iteration); scipy's eigsh(-Q, k=10, M=diags(B),
sigma=-1e-8) gives the same pairs (mu = -lambda) far more slowly.

The computation runs in the compiled extension with the GIL released.
laplacian, read_m and read_points keep the library's console text of each
call apart (nothing is printed on the process's descriptors), so calls on
several threads run at the same time and each gets its own messages; with
verbose=True the text is written to sys.stdout and sys.stderr when the call
returns.
"""

import numbers
import os
import sys
import warnings

import numpy as np
import scipy.sparse as sp

try:
    from . import _harvo
except ImportError as e:  # the source folder python/harvo holds no extension
    raise ImportError(
        "harvo: the compiled part _harvo is missing next to %s; build with "
        "-DHARVO_BUILD_PYTHON=ON and put <build>/python or the installed "
        "site-packages folder on PYTHONPATH (%s)" % (os.path.dirname(__file__), e)) from e

from ._version import __version__  # the project's version, written by CMake

__all__ = ["laplacian", "read_m", "read_points", "load", "eigs"]


def _flush_python_streams():
    # Text that Python buffered goes out before the descriptors are switched.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            try:
                stream.flush()
            except (OSError, ValueError):
                pass


def _result(parts):
    n, indptr, indices, data, b = parts
    q = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    # The extension sorts every row by column and merges repeated pairs.
    q.has_canonical_format = True
    return q, b


def laplacian(points, verbose=False, adaptive=False, threads=None, normals=None):
    """Q and B of the point cloud `points`, as harvo writes them to its files.

    points: (n, 3) array-like of x, y, z (any float dtype, C or Fortran
        order), n >= 11, every coordinate finite.
    verbose: write the call's console text to sys.stdout (the library's
        standard output lines) and sys.stderr (its standard error lines),
        each in one write when the call returns, instead of discarding it.
    adaptive: the operator for unevenly sampled clouds, as harvo --adaptive
        (a kernel width per point; B cut at the rim of an open surface).
        Without it, a cloud whose
        sampling is uneven enough to bias the result gives a UserWarning with
        harvo's "harvo: uneven sampling: ..." line (the line is also in the
        standard error text that verbose=True shows). With it, a Q whose
        graph falls into more pieces than the points form (a piece per
        eigenvalue 0) gives a UserWarning with harvo's "harvo: Q's graph
        falls into ..." line, likewise.
    normals: None, or with adaptive=True an (n, 3) array-like of one
        oriented normal per point (a scanner's, a mesh's vertex normals),
        as harvo --adaptive --normals: each scaled to length 1, pairs whose
        normals face away from each other (n_i . n_j < 0) left out and the
        weights divided by each row's second moment; the same Q and B as
        harvo gives for a PLY file with these normals as nx ny nz.
    threads: the number of threads that compute the operator (the default
        one's rows, the adaptive one's widths, areas and pairs; an int from
        1 to 4096); None
        uses every CPU the process may run on (its affinity mask and cgroup
        quota). The result is the same for every number. The call holds no
        GIL while it computes, so other Python threads
        run, and may call laplacian at the same time.

    Returns (Q, B): Q an n x n scipy.sparse.csr_matrix of float64 holding
    the values of harvo's Q file (a pair stored more than once holds the sum
    of its values; rows sorted by column), B a 1-D float64 array of n areas,
    in point order. The numbers are the ones harvo computes from an M model of
    the same coordinates.

    Raises ValueError for a bad shape, a coordinate that is not finite, fewer
    than 11 points, complex input, a threads value that is not None or an
    int from 1 to 4096, normals without adaptive=True, of another shape
    than points or with a row of length 0 or not finite, and when the library computes no result
    (points all in one place, no point with a positive area, ...), with the
    message of that call's failure; MemoryError when memory runs out.
    """
    if np.iscomplexobj(points):
        raise ValueError("harvo.laplacian: points must be real, not complex")
    if threads is None:
        count = 0
    elif isinstance(threads, bool) or not isinstance(threads, numbers.Integral) \
            or not 1 <= threads <= 4096:
        raise ValueError("harvo.laplacian: threads must be None or an int from 1 to 4096, "
                         "not %r" % (threads,))
    else:
        count = int(threads)
    pts = np.asarray(points, dtype=np.float64)
    if normals is not None and np.iscomplexobj(normals):
        raise ValueError("harvo.laplacian: normals must be real, not complex")
    nrm = None if normals is None else np.asarray(normals, dtype=np.float64)
    parts, note = _harvo.laplacian(pts, bool(verbose), bool(adaptive), count, nrm)
    # One warning per line: the uneven-sampling line and the open-surface
    # line come each on its own.
    for line in note.splitlines():
        warnings.warn(line, UserWarning, stacklevel=2)
    return _result(parts)


def read_m(path, verbose=False):
    """The vertices of an M model file, read by harvo's own reader.

    Returns an (n, 3) float64 array of the x, y, z of the "Vertex" lines, in
    file order; other lines are ignored. A byte-order mark and CR LF line
    ends are accepted. A vertex line whose coordinates are not numbers is
    skipped (the reader prints it; shown with verbose=True). A file without
    vertex lines gives a (0, 3) array (a PLY, OFF, OBJ or XYZ file too,
    with a UserWarning that read_points reads those). When lines that begin with "Vertex"
    could not be read, a UserWarning says how many and the first line
    number.

    Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError,
    ...) when the file cannot be opened or is a directory, and ValueError
    when it has lines that begin with "Vertex" but none could be read.
    """
    _flush_python_streams()
    return _harvo.read_m(os.fspath(path), bool(verbose))


def read_points(path, verbose=False):
    """The vertices of a model file, read as the harvo program reads MODEL.

    The format comes from the extension, in any case: .ply (ASCII, binary
    little- or big-endian), .off, .obj, .xyz and .pts by harvo's point-format
    readers; every other name (.m included) by the M reader, as read_m. Only
    the vertices' x, y, z are kept, in file order; faces, normals, colours
    and other properties are ignored.

    Returns an (n, 3) float64 array, n >= 1: the same doubles that harvo
    takes from the file, so laplacian(read_points(path)) gives the numbers
    of `harvo path QFILE BFILE`.

    Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError,
    ...) when the file cannot be opened or is a directory; ValueError, with
    harvo's one line naming the file and the fault, for a broken file of a
    point format (empty, header only, truncated, counts that disagree with
    the body, binary bytes in a text format, ...) and for a file without any
    vertex. An M model's unreadable "Vertex" lines warn as in read_m.
    """
    _flush_python_streams()
    return _harvo.read_points(os.fspath(path), bool(verbose))


def load(q_path, b_path=None):
    """(Q, B) read back from harvo's result files, in any of its formats.

    The format comes from q_path's extension: .npz (Q and B in one archive,
    as scipy.sparse.load_npz reads Q), .mat (MAT-file with Q and B), .mtx
    (Matrix Market Q, with B in the Matrix Market array file b_path); every
    other name is harvo's text: the Q triplet file and the B value row file.
    For .npz and .mat, b_path is None or "-".

    Text: the B file gives n; the Q file's lines "i j value" (1-based) must
    have indices in 1..n and every row its diagonal element, which harvo
    writes last (so a file cut short is refused). Q and B are as laplacian
    returns them (a pair stored more than once holds the sum of its values,
    added in file order). Binary files hold the exact doubles of laplacian;
    the text their "%4.20f" rounding. Every file is parsed in C++ by the
    reader harvo-eigs uses, with correctly rounded number conversion.

    Raises ValueError naming the file and the fault: for text the line (Q)
    or the value position (B) of the first malformed entry, or the first
    row without a diagonal; for the binary formats a file cut short or
    damaged (CRC-32), a wrong shape, a column out of range, a value not
    finite, a row without its diagonal, a pair stored from both sides with
    different values, a B value not greater than 0; or when an interrupted
    run left the files among a half-replaced set of results (the message
    says which program to run again). OSError
    (FileNotFoundError, IsADirectoryError, PermissionError, ...) when a file
    cannot be opened or read.
    """
    q = os.fspath(q_path)
    b = "-" if b_path is None else os.fspath(b_path)
    if b == "-" and not str(q).lower().endswith((".npz", ".mat")):
        raise ValueError("harvo.load: %s needs its B file (b_path); only .npz and .mat "
                         "files hold B" % (q,))
    return _result(_harvo.load(q, b))


def eigs(Q, B, k, verbose=False, ordering="metis", solver="direct"):
    """The k eigenpairs of Q v = lambda B v nearest 0, as harvo-eigs computes them.

    Q: n x n scipy sparse matrix (or array-like) as laplacian or load return
        it; a pair stored more than once counts with the sum of its values,
        and Q is made symmetric as harvo-eigs does ((Q + Q^T) / 2 off the
        diagonal, the diagonal set so that every row sums to zero). It must
        be negative semidefinite, as harvo's Q is.
    B: n positive finite area weights (the diagonal of the mass matrix).
    k: the number of eigenpairs, 1 <= k < n.
    verbose: show the solver's stage and progress lines (standard output
        and standard error).
    ordering: "metis" (default) or "amd", the factor's fill-reducing ordering.
    solver: "direct" (default: the factor of Q itself) or "iterative" (block
        LOBPCG with the factor of a sparse surrogate of Q as preconditioner:
        a fraction of the memory, the same pairs; see docs/spectrum.md).

    Returns (lam, V): lam a (k,) float64 array of the eigenvalues lambda <= 0
    in ascending |lambda| (the numbers harvo-eigs writes to
    OUTPREFIX.eigenvalues.txt), V an (n, k) float64 array whose column j
    belongs to lam[j], B-orthonormal (V.T @ (B[:, None] * V) = I), each
    signed so that the largest-magnitude entry of sqrt(B) * V[:, j] is
    positive. The computation runs with the GIL released.

    Raises ValueError for a Q that is not square, sizes that disagree, k out
    of range, an entry or weight that is not finite (or a weight not
    positive), a Q that is not negative semidefinite, an iteration that
    does not converge and a pair whose residual stays above 1e-6 of its
    eigenvalue after refinement (see docs/spectrum.md), with the
    solver's message; MemoryError when memory runs out.
    """
    if sp.issparse(Q) and Q.format == "csr":
        # Compressed rows (laplacian's and load's Q) are read in place: no
        # copy of Q beside the caller's until the symmetrised one.
        q = Q
    elif sp.issparse(Q):
        q = Q.tocoo()
    else:
        if np.iscomplexobj(Q):
            raise ValueError("harvo.eigs: Q must be real, not complex")
        q = sp.coo_matrix(np.asarray(Q, dtype=np.float64))
    if q.ndim != 2 or q.shape[0] != q.shape[1]:
        raise ValueError("harvo.eigs: Q must be square; got shape %s" % (q.shape,))
    if np.iscomplexobj(q.data) or np.iscomplexobj(B):
        raise ValueError("harvo.eigs: Q and B must be real, not complex")
    b = np.asarray(B, dtype=np.float64).ravel()
    if isinstance(k, bool) or int(k) != k:
        raise ValueError("harvo.eigs: k must be a whole number; got %r" % (k,))
    if not hasattr(_harvo, "eigs"):
        raise ImportError("harvo.eigs: this build of harvo has no spectrum solver (it needs "
                          "Eigen, CHOLMOD and stb: libeigen3-dev, libsuitesparse-dev, libstb-dev)")
    if not -2**63 <= int(k) < 2**63:  # beyond the C++ integer: out of range, not a TypeError
        raise ValueError("harvo.eigs: k = %d must lie in 1..%d (fewer than the %d points)"
                         % (int(k), q.shape[0] - 1, q.shape[0]))
    _flush_python_streams()
    if q.format == "csr":
        wide = q.indptr.dtype != np.int32 or q.indices.dtype != np.int32
        rows = _harvo.eigs_rows64 if wide else _harvo.eigs_rows32
        return rows(q.shape[0], q.indptr, q.indices, q.data, b, int(k), bool(verbose),
                    str(ordering), str(solver))
    return _harvo.eigs(q.shape[0], q.row, q.col, q.data, b, int(k), bool(verbose),
                       str(ordering), str(solver))
