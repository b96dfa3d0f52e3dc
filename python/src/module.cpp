// The extension module _harvo: harvo's Q and B computed in memory, the M
// model reader and harvo's reader of every model format, a fast reader of
// harvo's result files, and harvo-eigs's spectrum solver (where the spectrum
// layer is built: HARVO_WITH_SPECTRUM). The package harvo
// (harvo/__init__.py) wraps the compressed-row arrays returned here into
// scipy matrices.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/console_sink.h"
#include "io/cut_line.h"
#include "io/pcdwrapper.h"
#include "io/point_formats.h"
#include "io/result_reader.h"
#include "api/command_line.h"
#include "api/compute_operator.h"
#include "api/rows_outlook.h"
#include "io/vertex_normals.h"
#include "python/src/csr.h"
#ifdef HARVO_WITH_SPECTRUM
#include "spectrum/eigs_solver.h"
#endif

namespace py = pybind11;

namespace {

using harvo::MFileReport;

// A call's console text on Python's own streams, each in one write, so that
// calls on other threads do not cut into it.
void print_console(const harvo::CollectingSink& console) {
  py::module_ sys = py::module_::import("sys");
  for (const auto& stream : {std::make_pair("stdout", &console.out_text()),
                             std::make_pair("stderr", &console.err_text())}) {
    if (stream.second->empty()) continue;
    py::object target = sys.attr(stream.first);
    if (target.is_none()) continue;
    target.attr("write")(py::bytes(*stream.second).attr("decode")("utf-8", "replace"));
    target.attr("flush")();
  }
}

// A UserWarning when the model at `path` ends inside its last vertex line
// (io/cut_line.h); `name` starts the message.
void warn_if_cut(const std::string& path, const char* name) {
  const std::string note = harvo::cut_last_vertex_note(path);
  if (!note.empty() &&
      PyErr_WarnEx(PyExc_UserWarning, (std::string(name) + ": " + note).c_str(), 1) != 0)
    throw py::error_already_set();  // warnings turned into errors
}

// A numpy array that owns `v`'s storage (no copy).
template <class T, class A>
py::array_t<T> to_numpy(std::vector<T, A>&& v) {
  if (v.empty()) return py::array_t<T>(0);
  // The capsule owns the vector once it exists; until then the unique_ptr.
  auto held = std::make_unique<std::vector<T, A>>(std::move(v));
  std::vector<T, A>* owned = held.get();
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T, A>*>(p); });
  held.release();
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

// (n, indptr, indices, data, B) with the n x n matrix of the 1-based
// triplets in compressed-row arrays, int32 indices when they fit and int64
// otherwise. Frees the triplets; B becomes an array without a copy.
template <class Index>
py::tuple csr_tuple(std::size_t n, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                    std::vector<double>& S, std::vector<double>& B) {
  harvo::Csr<Index> m;
  {
    py::gil_scoped_release release;
    m = harvo::build_csr<Index>(n, I, J, S);
    std::vector<uint32_t>().swap(I);
    std::vector<uint32_t>().swap(J);
    std::vector<double>().swap(S);
  }
  return py::make_tuple(n, to_numpy(std::move(m.indptr)), to_numpy(std::move(m.indices)),
                        to_numpy(std::move(m.data)), to_numpy(std::move(B)));
}

// The compressed-row arrays of Q straight from the streamed operator's
// rows (after its areas()), made on its threads: the arrays build_csr gives
// for its triplets, without holding them.
template <class Index>
harvo::Csr<Index> csr_of_rows(harvo::StreamedOperator& op, const std::vector<uint64_t>& sizes) {
  harvo::Csr<Index> m;
  const std::size_t n = sizes.size();
  m.indptr.resize(n + 1);
  m.indptr[0] = 0;
  for (std::size_t r = 0; r < n; ++r) m.indptr[r + 1] = m.indptr[r] + static_cast<Index>(sizes[r]);
  m.indices.resize(static_cast<std::size_t>(m.indptr[n]));
  m.data.resize(m.indices.size());
  op.sorted_rows(
      [&](std::size_t i, const uint32_t* columns, const double* values, std::size_t count) {
        const std::size_t at = static_cast<std::size_t>(m.indptr[i]);
        for (std::size_t k = 0; k < count; ++k) {
          m.indices[at + k] = static_cast<Index>(columns[k]);
          m.data[at + k] = values[k];
        }
      });
  return m;
}

template <class Index>
py::tuple csr_arrays(std::size_t n, harvo::Csr<Index>& m, std::vector<double>& B) {
  return py::make_tuple(n, to_numpy(std::move(m.indptr)), to_numpy(std::move(m.indices)),
                        to_numpy(std::move(m.data)), to_numpy(std::move(B)));
}

py::tuple result_tuple(std::size_t n, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                       std::vector<double>& S, std::vector<double>& B) {
  if (harvo::fits_int32(n, S.size())) return csr_tuple<int32_t>(n, I, J, S, B);
  return csr_tuple<int64_t>(n, I, J, S, B);
}

// What went wrong inside a call that ran without the GIL.
struct Failure {
  enum Kind { kNone, kValue, kMemory } kind = kNone;
  std::string message;
};

[[noreturn]] void raise(const Failure& f) {
  if (f.kind == Failure::kMemory) {
    PyErr_SetString(PyExc_MemoryError, f.message.c_str());
    throw py::error_already_set();
  }
  throw py::value_error(f.message);
}

[[noreturn]] void raise_os_error(int errno_value, const std::string& path) {
  errno = errno_value;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

std::string format_shape(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) s += ", ";
    s += std::to_string(a.shape(d));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// laplacian(points, verbose, adaptive, threads, normals) -> (n, indptr,
// indices, data, B, note), note the uneven-sampling line of a default call
// or the pieces line of an adaptive one ("" when there is none); normals None or (n, 3), adaptive only; see
// harvo/__init__.py for the contract.
py::tuple laplacian(py::array_t<double, py::array::forcecast> points, bool verbose, bool adaptive,
                    unsigned threads, py::object normals_given) {
  if (points.ndim() != 2 || points.shape(1) != 3)
    throw py::value_error("harvo.laplacian: points must be an (n, 3) array of x, y, z; got shape " +
                          format_shape(points));
  const std::size_t n = static_cast<std::size_t>(points.shape(0));
  if (!harvo::check_point_count(n).ok())
    throw py::value_error("harvo.laplacian: " + std::to_string(n) +
                          " points given; at least 11 are needed");
  if (!harvo::fits_int32(n, 0))
    throw py::value_error("harvo.laplacian: " + std::to_string(n) +
                          " points given; indices are 32-bit, at most 2147483647 points");

  auto p = points.unchecked<2>();  // any strides: C or Fortran order alike
  std::vector<std::vector<double>> vertices(n, std::vector<double>(3));
  for (std::size_t k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) vertices[k][c] = p(k, c);
  harvo::CoordinateAt at;
  if (harvo::find_non_finite(vertices, at)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", vertices[at.vertex][at.coordinate]);
    throw py::value_error("harvo.laplacian: points[" + std::to_string(at.vertex) + ", " +
                          std::to_string(at.coordinate) + "] is " + text +
                          "; every coordinate must be finite");
  }

  // The normals, scaled to length 1 as harvo --normals scales a file's.
  std::vector<double> normals;
  if (!normals_given.is_none()) {
    if (!adaptive)
      throw py::value_error("harvo.laplacian: normals work only with adaptive=True");
    const auto given = py::array_t<double, py::array::forcecast>::ensure(normals_given);
    if (!given || given.ndim() != 2 || given.shape(0) != points.shape(0) || given.shape(1) != 3)
      throw py::value_error("harvo.laplacian: normals must be an (n, 3) array like points, (" +
                            std::to_string(n) + ", 3); got " +
                            (given ? "shape " + format_shape(given) : std::string("no array")));
    harvo::MeshExtras extras;
    auto g = given.unchecked<2>();
    extras.normals.resize(3 * n);
    for (std::size_t k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) extras.normals[3 * k + c] = g(k, c);
    const std::size_t missing = harvo::vertex_normals(vertices, extras, normals);
    if (missing > 0)
      throw py::value_error("harvo.laplacian: " + std::to_string(missing) + " of the " +
                            std::to_string(n) + " normals are 0 or not finite");
  }

  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  // The default operator's Q, with 32-bit indices when they fit.
  harvo::Csr<int32_t> narrow;
  harvo::Csr<int64_t> wide;
  bool is_wide = false;
  Failure failure;
  // This call's console lines, kept apart from every other call's.
  harvo::CollectingSink console;
  std::string note;  // the uneven-sampling line (default) or the pieces line
                     // (adaptive), also in the console text
  std::string far;   // the far-point line (default), also in the console text
  {
    py::gil_scoped_release release;
    try {
      // The default operator's rows on the threads (0: every CPU the
      // process may use), the numbers and lines of build_operator; the
      // adaptive one on the same threads.
      harvo::OperatorChoice choice;
      choice.adaptive = adaptive;
      choice.normals = normals.empty() ? nullptr : &normals;
      choice.threads = harvo::run_threads(threads);
      harvo::ComputedOperator op(vertices, choice);
      // Before the rows: a width set by a few far points is a warning, and
      // a Q that would not fit in the memory left a MemoryError, before the
      // work (api/rows_outlook.h).
      op.set_before_rows([&](const harvo::RowsOutlook& outlook) {
        harvo::OutlookVoice voice;
        voice.program = "harvo.laplacian";
        voice.adaptive = "adaptive=True";
        harvo::CollectingSink line;
        const harvo::Status checked =
            harvo::check_rows_memory(outlook, harvo::QInMemory::kCompressedRows, line, voice);
        far = line.err_text();
        console.err(far);
        return checked;
      });
      const harvo::Status status = op.compute(console);
      if (status.code == harvo::StatusCode::kNoRoom) {
        failure.kind = Failure::kMemory;
        failure.message = "harvo.laplacian: " + status.message + "; no result computed";
      } else if (!status.ok()) {
        failure.kind = Failure::kValue;
        failure.message = "harvo.laplacian: no result: " + status.message;
      } else if (adaptive) {
        // Q in more pieces than the points form: the line, also in the
        // console text, is the note (a UserWarning) as the uneven-sampling
        // line is the default operator's.
        harvo::CollectingSink pieces;
        op.note_sampling(pieces);
        note = pieces.err_text();
        if (!note.empty()) console.err(note);
        op.triplets(I, J, S);
        B = op.B();
      } else {
        harvo::CollectingSink sampling;
        op.note_sampling(sampling);
        note = sampling.err_text();
        if (!note.empty()) console.err(note);
        harvo::StreamedOperator& rows = *op.streamed();
        const std::vector<uint64_t> sizes = rows.row_sizes();
        uint64_t entries = 0;
        for (uint64_t size : sizes) entries += size;
        is_wide = !harvo::fits_int32(n, entries);
        if (is_wide)
          wide = csr_of_rows<int64_t>(rows, sizes);
        else
          narrow = csr_of_rows<int32_t>(rows, sizes);
        B = op.B();
      }
    } catch (const std::bad_alloc&) {
      failure.kind = Failure::kMemory;
      failure.message = "harvo.laplacian: out of memory with " + std::to_string(n) +
                        " points (Q holds about 155 entries, 1.9 KB, per point)";
    } catch (const std::exception& e) {
      failure.kind = Failure::kValue;
      failure.message = std::string("harvo.laplacian: the computation failed: ") + e.what();
    }
    std::vector<std::vector<double>>().swap(vertices);
  }
  if (verbose) print_console(console);
  // The far-point line is a warning also when the call then fails.
  if (!far.empty()) {
    far.pop_back();  // its line end
    if (PyErr_WarnEx(PyExc_UserWarning, far.c_str(), 1) != 0) throw py::error_already_set();
  }
  if (failure.kind != Failure::kNone) raise(failure);

  if (!note.empty() && note.back() == '\n') note.pop_back();
  if (adaptive) return py::make_tuple(result_tuple(n, I, J, S, B), note);
  return py::make_tuple(is_wide ? csr_arrays(n, wide, B) : csr_arrays(n, narrow, B), note);
}

// The vertices of an M model as an (n, 3) float64 array; `name` starts the
// messages. With `none_is_error`, a file without any vertex line raises
// ValueError (as harvo refuses it) instead of giving a (0, 3) array.
py::array read_m_file(const std::string& path, bool verbose, const char* name, bool none_is_error) {
  std::vector<double> flat;
  int open_errno = 0;
  MFileReport report;
  harvo::CollectingSink console;
  {
    py::gil_scoped_release release;
    // The reader shows an unopenable file only by an empty result: ask first.
    errno = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      std::fclose(f);
      pcdwrapper model;
      // The lines it cannot read, kept apart from every other call's.
      model.readMFile(path.c_str(), console);
      report = harvo::report_mfile_read(path.c_str(), model);
      flat.reserve(3 * model.vertices.size());
      for (const std::vector<double>& v : model.vertices)
        flat.insert(flat.end(), v.begin(), v.end());
    } else {
      open_errno = errno != 0 ? errno : EIO;
    }
  }
  if (verbose) print_console(console);
  const std::string prefix = std::string(name) + ": ";
  if (open_errno != 0) raise_os_error(open_errno, path);
  if (report.kind == MFileReport::kDirectory) raise_os_error(EISDIR, path);
  if (report.kind == MFileReport::kCannotOpen) raise_os_error(EIO, path);
  if (report.kind == MFileReport::kNoneRead ||
      (none_is_error && report.kind == MFileReport::kNoVertexLine))
    throw py::value_error(prefix + report.text);
  // read_m on a PLY/OFF/OBJ/XYZ file: its (0, 3) array says why.
  if (report.kind == MFileReport::kNoVertexLine && harvo::is_point_format(path) &&
      PyErr_WarnEx(PyExc_UserWarning,
                   (prefix + report.text + "; harvo.read_points reads " +
                    harvo::point_format_name(harvo::point_format_of(path)) + " files")
                       .c_str(),
                   1) != 0)
    throw py::error_already_set();
  if (report.kind == MFileReport::kSomeSkipped &&
      PyErr_WarnEx(PyExc_UserWarning, (prefix + report.text).c_str(), 1) != 0)
    throw py::error_already_set();  // warnings turned into errors
  if (!flat.empty()) warn_if_cut(path, name);
  const py::ssize_t rows = static_cast<py::ssize_t>(flat.size() / 3);
  if (rows == 0) return py::array_t<double>(std::vector<py::ssize_t>{0, 3});
  return to_numpy(std::move(flat)).reshape(std::vector<py::ssize_t>{rows, 3});
}

// read_m(path, verbose) -> (n, 3) float64 array of the model's vertices.
py::array read_m(const std::string& path, bool verbose) {
  return read_m_file(path, verbose, "harvo.read_m", false);
}

// read_points(path, verbose) -> (n, 3) float64 array of the vertices of a
// model as harvo reads it: PLY/OFF/OBJ/XYZ/PTS by the extension (harvo's
// point-format readers, which print nothing), any other file as an M model.
py::array read_points(const std::string& path, bool verbose) {
  if (!harvo::is_point_format(path)) return read_m_file(path, verbose, "harvo.read_points", true);
  std::vector<std::vector<double>> vertices;
  std::string error;
  int open_errno = 0;
  bool ok = false;
  {
    py::gil_scoped_release release;
    // A file that cannot be opened is an OSError with the system's reason.
    errno = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      open_errno = errno != 0 ? errno : EIO;
    } else if (S_ISDIR(st.st_mode)) {
      open_errno = EISDIR;
    } else if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
      ok = harvo::read_points(path, vertices, error);
    } else {
      open_errno = errno != 0 ? errno : EIO;
    }
  }
  if (open_errno != 0) raise_os_error(open_errno, path);
  if (!ok) throw py::value_error("harvo.read_points: " + error);
  warn_if_cut(path, "harvo.read_points");
  std::vector<double> flat;
  flat.reserve(3 * vertices.size());
  for (const std::vector<double>& v : vertices) flat.insert(flat.end(), v.begin(), v.end());
  const py::ssize_t rows = static_cast<py::ssize_t>(vertices.size());
  return to_numpy(std::move(flat)).reshape(std::vector<py::ssize_t>{rows, 3});
}

// (n, indptr, indices, data, B) of Q in compressed rows: int32 index
// arrays when they fit (the columns' bytes viewed, not copied), else int64.
py::tuple rows_tuple(harvo::QRows& q, std::vector<double>& B) {
  const std::size_t n = q.n;
  py::array data = to_numpy(std::move(q.data));
  py::array b = to_numpy(std::move(B));
  if (harvo::fits_int32(n, q.indices.size())) {
    std::vector<int32_t> indptr(q.indptr.begin(), q.indptr.end());
    py::array indices = to_numpy(std::move(q.indices)).attr("view")("int32");
    return py::make_tuple(n, to_numpy(std::move(indptr)), indices, data, b);
  }
  std::vector<int64_t> indptr(q.indptr.begin(), q.indptr.end());
  std::vector<int64_t> indices(q.indices.begin(), q.indices.end());
  return py::make_tuple(n, to_numpy(std::move(indptr)), to_numpy(std::move(indices)), data, b);
}

// load(q_path, b_path) -> (n, indptr, indices, data, B) from harvo's files,
// any format by q_path's extension (io/result_reader.h: read_results).
py::tuple load(const std::string& q_path, const std::string& b_path) {
  if (harvo::result_format_of_path(q_path) != harvo::ResultFormat::kText) {
    harvo::QRows q;
    std::vector<double> B;
    harvo::ReadFailure failure;
    {
      py::gil_scoped_release release;
      harvo::read_results(q_path, b_path, q, B, failure);
    }
    if (failure.kind == harvo::ReadFailure::kFile) {
      const bool is_b = failure.message.find("B file " + b_path) != std::string::npos;
      raise_os_error(failure.errno_value, is_b ? b_path : q_path);
    }
    if (failure.kind == harvo::ReadFailure::kFormat)
      throw py::value_error("harvo.load: " + failure.message);
    return rows_tuple(q, B);
  }
  std::vector<double> B;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  harvo::ReadFailure failure;
  std::string failed_path;
  {
    py::gil_scoped_release release;
    if (!harvo::read_result_pair(q_path, b_path, B, I, J, S, failure)) failed_path = failure.path;
  }
  if (failure.kind == harvo::ReadFailure::kFile) raise_os_error(failure.errno_value, failed_path);
  if (failure.kind == harvo::ReadFailure::kFormat ||
      failure.kind == harvo::ReadFailure::kInterrupted)
    throw py::value_error("harvo.load: " + failure.message);

  const std::size_t n = B.size();
  return result_tuple(n, I, J, S, B);
}

#ifdef HARVO_WITH_SPECTRUM
// The checks of eigs's arguments other than Q's entries.
void check_eigs_arguments(std::size_t n, std::size_t entries, const py::array& b, long long k,
                          const std::string& ordering, const std::string& solver) {
  if (ordering != "metis" && ordering != "amd")
    throw py::value_error("harvo.eigs: ordering must be \"metis\" or \"amd\", got \"" + ordering +
                          "\"");
  if (solver != "direct" && solver != "iterative")
    throw py::value_error("harvo.eigs: solver must be \"direct\" or \"iterative\", got \"" +
                          solver + "\"");
  if (n < 2 || !harvo::fits_int32(n, entries))
    throw py::value_error(
        "harvo.eigs: Q must be n x n with 2 <= n and at most 2147483647 "
        "points and stored entries; got n = " +
        std::to_string(n));
  if (b.ndim() != 1 || static_cast<std::size_t>(b.shape(0)) != n)
    throw py::value_error("harvo.eigs: Q is " + std::to_string(n) + " x " + std::to_string(n) +
                          " but B holds " + std::to_string(b.ndim() == 1 ? b.shape(0) : b.size()) +
                          " values");
  if (k < 1 || k >= static_cast<long long>(n))
    throw py::value_error("harvo.eigs: k = " + std::to_string(k) + " must lie in 1.." +
                          std::to_string(n - 1) + " (fewer than the " + std::to_string(n) +
                          " points)");
}

// The spectrum of the Q that `symmetrised` makes (called without the GIL;
// what it reads must stay alive and unchanged meanwhile) as (values,
// vectors): the vectors handed to numpy without a copy.
py::tuple solve_to_numpy(std::size_t n, const std::function<harvo::eigs::SymmetrisedQ()>& symmetrised,
                         const py::array_t<double, py::array::forcecast>& b, long long k,
                         bool verbose, const std::string& ordering, const std::string& solver) {
  using harvo::eigs::Ordering;
  std::vector<double> B(b.data(), b.data() + n);
  harvo::eigs::Spectrum spectrum;
  Failure failure;
  {
    py::gil_scoped_release release;
    try {
      harvo::eigs::SymmetrisedQ sym = symmetrised();
      harvo::eigs::SpectrumOptions options;
      options.progress = verbose;
      // OpenBLAS's threads fitted to the free cores for the solve, numpy's
      // settings restored after it.
      options.limit_blas_threads = true;
      options.ordering = ordering == "amd" ? Ordering::kAmd : Ordering::kMetis;
      options.solver = solver == "iterative" ? harvo::eigs::Solver::kIterative
                                             : harvo::eigs::Solver::kDirect;
      std::string error;
      if (!harvo::eigs::solve_spectrum(std::move(sym.Q), B, static_cast<int>(k), options, spectrum,
                                       error)) {
        // The solver's own out-of-memory failures (CHOLMOD's) are a
        // MemoryError, as a std::bad_alloc is.
        failure.kind = error.find("out of memory") != std::string::npos ? Failure::kMemory
                                                                        : Failure::kValue;
        failure.message = "harvo.eigs: " + error;
      }
    } catch (const std::bad_alloc&) {
      failure.kind = Failure::kMemory;
      failure.message = "harvo.eigs: out of memory with " + std::to_string(n) + " points";
    }
    if (verbose) std::fflush(stdout);
  }
  if (failure.kind != Failure::kNone) raise(failure);

  const py::ssize_t rows = static_cast<py::ssize_t>(n), cols = static_cast<py::ssize_t>(k);
  auto held = std::make_unique<std::vector<double>>(std::move(spectrum.vectors));
  std::vector<double>* owned = held.get();
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  held.release();
  // Column-major storage: an (n, k) array in Fortran order, no copy.
  py::array_t<double> vectors(
      {rows, cols},
      {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(sizeof(double)) * rows},
      owned->data(), owner);
  return py::make_tuple(to_numpy(std::move(spectrum.values)), vectors);
}

[[noreturn]] void raise_entry(const char* fault, int64_t i, int64_t j, std::size_t n) {
  throw py::value_error("harvo.eigs: Q entry (" + std::to_string(i) + ", " + std::to_string(j) +
                        ") " + fault + (std::string(fault) == "is not finite"
                                            ? ""
                                            : " the " + std::to_string(n) + " x " +
                                                  std::to_string(n) + " matrix"));
}

// eigs(n, row, col, data, B, k, verbose, ordering, solver) -> (values, vectors): the
// k eigenpairs of Q v = lambda B v nearest 0 with harvo-eigs's solver, Q
// given by its 0-based triplets (repeated pairs summed, symmetrised as
// harvo-eigs does). values: (k,) lambda <= 0, ascending |lambda|; vectors:
// (n, k) B-orthonormal columns. See harvo/__init__.py for the contract.
py::tuple eigs(std::size_t n, py::array_t<int64_t, py::array::forcecast> row,
               py::array_t<int64_t, py::array::forcecast> col,
               py::array_t<double, py::array::forcecast> data,
               py::array_t<double, py::array::forcecast> b, long long k, bool verbose,
               const std::string& ordering, const std::string& solver) {
  if (row.ndim() != 1 || col.ndim() != 1 || data.ndim() != 1 ||
      row.shape(0) != data.shape(0) || col.shape(0) != data.shape(0))
    throw py::value_error("harvo.eigs: internal: triplet arrays of different lengths");
  check_eigs_arguments(n, static_cast<std::size_t>(data.shape(0)), b, k, ordering, solver);
  harvo::eigs::QTriplets t;
  const std::size_t m = static_cast<std::size_t>(data.shape(0));
  {
    auto r = row.unchecked<1>();
    auto c = col.unchecked<1>();
    auto v = data.unchecked<1>();
    t.row.resize(m);
    t.col.resize(m);
    t.value.resize(m);
    for (std::size_t e = 0; e < m; ++e) {
      const int64_t i = r(e), j = c(e);
      if (i < 0 || j < 0 || i >= static_cast<int64_t>(n) || j >= static_cast<int64_t>(n))
        raise_entry("lies outside", i, j, n);
      if (!std::isfinite(v(e))) raise_entry("is not finite", i, j, n);
      t.row[e] = static_cast<int>(i);
      t.col[e] = static_cast<int>(j);
      t.value[e] = v(e);
    }
    t.n = static_cast<int>(n);
  }
  return solve_to_numpy(
      n,
      [&] {
        harvo::eigs::SymmetrisedQ sym = harvo::eigs::symmetrise_q(t, static_cast<int>(n));
        t = harvo::eigs::QTriplets();
        return sym;
      },
      b, k, verbose, ordering, solver);
}

// eigs_rows(n, indptr, indices, data, B, k, verbose, ordering, solver): the same of
// Q's compressed rows (a scipy csr_matrix's arrays, read in place: no copy
// of Q is made before the symmetrised one).
template <class Index>
py::tuple eigs_rows(std::size_t n, py::array_t<Index, py::array::c_style | py::array::forcecast> indptr,
                    py::array_t<Index, py::array::c_style | py::array::forcecast> indices,
                    py::array_t<double, py::array::c_style | py::array::forcecast> data,
                    py::array_t<double, py::array::forcecast> b, long long k, bool verbose,
                    const std::string& ordering, const std::string& solver) {
  if (indptr.ndim() != 1 || indices.ndim() != 1 || data.ndim() != 1 ||
      static_cast<std::size_t>(indptr.shape(0)) != n + 1 || indices.shape(0) != data.shape(0))
    throw py::value_error("harvo.eigs: Q's compressed rows disagree with its shape");
  const std::size_t m = static_cast<std::size_t>(data.shape(0));
  check_eigs_arguments(n, m, b, k, ordering, solver);
  const Index* p = indptr.data();
  const Index* c = indices.data();
  const double* v = data.data();
  if (p[0] != 0 || static_cast<std::size_t>(p[n]) != m)
    throw py::value_error("harvo.eigs: Q's row pointers do not span its entries");
  for (std::size_t r = 0; r < n; ++r) {
    if (p[r + 1] < p[r]) throw py::value_error("harvo.eigs: Q's row pointers decrease");
    for (Index e = p[r]; e < p[r + 1]; ++e) {
      if (c[e] < 0 || static_cast<std::size_t>(c[e]) >= n)
        raise_entry("lies outside", static_cast<int64_t>(r), c[e], n);
      if (!std::isfinite(v[e])) raise_entry("is not finite", static_cast<int64_t>(r), c[e], n);
    }
  }
  return solve_to_numpy(
      n, [&] { return harvo::eigs::symmetrise_q_rows(static_cast<int>(n), p, c, v); }, b, k,
      verbose, ordering, solver);
}

#endif  // HARVO_WITH_SPECTRUM

}  // namespace

PYBIND11_MODULE(_harvo, m) {
  m.doc() = "harvo's point-cloud Laplace operator: the compiled part of the harvo package";
  m.def("laplacian", &laplacian, py::arg("points"), py::arg("verbose") = false,
        py::arg("adaptive") = false, py::arg("threads") = 0u, py::arg("normals") = py::none(),
        "((n, indptr, indices, data, B), note): Q in compressed-row arrays and B of an (n, 3) "
        "cloud, and the uneven-sampling line of a default call (or \"\")");
  m.def("read_m", &read_m, py::arg("path"), py::arg("verbose") = false,
        "The (n, 3) vertex array of an M model");
  m.def("read_points", &read_points, py::arg("path"), py::arg("verbose") = false,
        "The (n, 3) vertex array of a model as harvo reads it (PLY/OFF/OBJ/XYZ by extension, else "
        "M)");
  m.def("load", &load, py::arg("q_path"), py::arg("b_path"),
        "(n, indptr, indices, data, B) from harvo's Q and B files");
#ifdef HARVO_WITH_SPECTRUM
  m.def("eigs", &eigs, py::arg("n"), py::arg("row"), py::arg("col"), py::arg("data"), py::arg("B"),
        py::arg("k"), py::arg("verbose") = false, py::arg("ordering") = "metis",
        py::arg("solver") = "direct",
        "(values, vectors): the k eigenpairs of Q v = lambda B v nearest 0");
  m.def("eigs_rows32", &eigs_rows<int32_t>, py::arg("n"), py::arg("indptr"), py::arg("indices"),
        py::arg("data"), py::arg("B"), py::arg("k"), py::arg("verbose") = false,
        py::arg("ordering") = "metis", py::arg("solver") = "direct",
        "eigs of Q's compressed rows (int32), read in place");
  m.def("eigs_rows64", &eigs_rows<int64_t>, py::arg("n"), py::arg("indptr"), py::arg("indices"),
        py::arg("data"), py::arg("B"), py::arg("k"), py::arg("verbose") = false,
        py::arg("ordering") = "metis", py::arg("solver") = "direct",
        "eigs of Q's compressed rows (int64), read in place");
#endif
}
