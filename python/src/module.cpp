// The extension module _harvo: harvo's Q and B computed in memory, the M
// model reader, and a fast reader of harvo's result files. The package
// harvo (harvo/__init__.py) wraps the compressed-row arrays returned here
// into scipy matrices.
#include "console.h"
#include "csr.h"
#include "io/console_sink.h"
#include "laplace/operator_core.h"
#include "pcdwrapper.h"
#include "result_files.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Console redirection switches process-wide descriptors, so the calls that
// still need it (the M reader prints its skipped lines itself) run one at a
// time (taken with the GIL released). laplacian needs none: the operator
// hands its lines to a sink of the call's own.
std::mutex console_mutex;

// A numpy array that owns `v`'s storage (no copy).
template <class T>
py::array_t<T> to_numpy(std::vector<T>&& v) {
  if (v.empty()) return py::array_t<T>(0);
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

// (n, indptr, indices, data, B) with the n x n matrix of the 1-based
// triplets in compressed-row arrays, int32 indices when they fit and int64
// otherwise. Frees the triplets; B becomes an array without a copy.
template <class Index>
py::tuple csr_tuple(std::size_t n, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                    std::vector<double>& S, std::vector<double>& B) {
  Csr<Index> m;
  {
    py::gil_scoped_release release;
    m = build_csr<Index>(n, I, J, S);
    std::vector<uint32_t>().swap(I);
    std::vector<uint32_t>().swap(J);
    std::vector<double>().swap(S);
  }
  return py::make_tuple(n, to_numpy(std::move(m.indptr)), to_numpy(std::move(m.indices)),
                        to_numpy(std::move(m.data)), to_numpy(std::move(B)));
}

py::tuple result_tuple(std::size_t n, std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                       std::vector<double>& S, std::vector<double>& B) {
  if (fits_int32(n, S.size())) return csr_tuple<int32_t>(n, I, J, S, B);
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

// laplacian(points, verbose) -> (n, indptr, indices, data, B); see
// harvo/__init__.py for the contract.
py::tuple laplacian(py::array_t<double, py::array::forcecast> points, bool verbose) {
  if (points.ndim() != 2 || points.shape(1) != 3)
    throw py::value_error("harvo.laplacian: points must be an (n, 3) array of x, y, z; got shape " +
                          format_shape(points));
  const std::size_t n = static_cast<std::size_t>(points.shape(0));
  if (!harvo::check_point_count(n).ok())
    throw py::value_error("harvo.laplacian: " + std::to_string(n) +
                          " points given; at least 11 are needed");
  if (!fits_int32(n, 0))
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

  std::vector<uint32_t> I, J;
  std::vector<double> S, B;
  Failure failure;
  // This call's console lines, kept apart from every other call's.
  harvo::CollectingSink console;
  {
    py::gil_scoped_release release;
    try {
      const harvo::Status status = harvo::build_operator(vertices, I, J, S, B, console);
      if (!status.ok()) {
        failure.kind = Failure::kValue;
        failure.message = "harvo.laplacian: no result: " + status.message;
      }
    } catch (const std::bad_alloc&) {
      failure.kind = Failure::kMemory;
      failure.message = "harvo.laplacian: out of memory with " + std::to_string(n) +
                        " points (the library reserves " +
                        std::to_string(harvo::OperatorConstants::kReservedTripletsPerPoint) +
                        " triplets, 3.2 KB, per point)";
    } catch (const std::exception& e) {
      failure.kind = Failure::kValue;
      failure.message = std::string("harvo.laplacian: the computation failed: ") + e.what();
    }
    std::vector<std::vector<double>>().swap(vertices);
  }
  if (verbose) {
    // The call's text on Python's own streams, each in one write, so that
    // calls on other threads do not cut into it.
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
  if (failure.kind != Failure::kNone) raise(failure);

  return result_tuple(n, I, J, S, B);
}

// read_m(path, verbose) -> (n, 3) float64 array of the model's vertices.
py::array read_m(const std::string& path, bool verbose) {
  std::vector<double> flat;
  int open_errno = 0;
  {
    py::gil_scoped_release release;
    // The reader shows an unopenable file only by an empty result: ask first.
    errno = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      std::fclose(f);
      pcdwrapper model;
      {
        std::lock_guard<std::mutex> lock(console_mutex);
        ConsoleCapture console(verbose);  // lines it cannot read are printed
        model.readMFile(path.c_str());
      }
      flat.reserve(3 * model.vertices.size());
      for (const std::vector<double>& v : model.vertices) flat.insert(flat.end(), v.begin(), v.end());
    } else {
      open_errno = errno != 0 ? errno : EIO;
    }
  }
  if (open_errno != 0) raise_os_error(open_errno, path);
  const py::ssize_t rows = static_cast<py::ssize_t>(flat.size() / 3);
  if (rows == 0) return py::array_t<double>(std::vector<py::ssize_t>{0, 3});
  return to_numpy(std::move(flat)).reshape(std::vector<py::ssize_t>{rows, 3});
}

// load(q_path, b_path) -> (n, indptr, indices, data, B) from harvo's files.
py::tuple load(const std::string& q_path, const std::string& b_path) {
  std::vector<double> B;
  std::vector<uint32_t> I, J;
  std::vector<double> S;
  ReadError error;
  std::string failed_path;
  {
    py::gil_scoped_release release;
    if (!read_value_row(b_path.c_str(), B, error)) {
      failed_path = b_path;
    } else if (!fits_int32(B.size(), 0)) {
      error.kind = ReadError::kFormat;
      error.message = b_path + ": more than 2147483647 values";
    } else if (!read_triplet_file(q_path.c_str(), B.size(), I, J, S, error)) {
      failed_path = q_path;
    }
  }
  if (error.kind == ReadError::kOpen) raise_os_error(error.errno_value, failed_path);
  if (error.kind == ReadError::kFormat) throw py::value_error("harvo.load: " + error.message);

  const std::size_t n = B.size();
  return result_tuple(n, I, J, S, B);
}

}  // namespace

PYBIND11_MODULE(_harvo, m) {
  m.doc() = "harvo's point-cloud Laplace operator: the compiled part of the harvo package";
  m.def("laplacian", &laplacian, py::arg("points"), py::arg("verbose") = false,
        "(n, indptr, indices, data, B): Q in compressed-row arrays and B of an (n, 3) cloud");
  m.def("read_m", &read_m, py::arg("path"), py::arg("verbose") = false,
        "The (n, 3) vertex array of an M model");
  m.def("load", &load, py::arg("q_path"), py::arg("b_path"),
        "(n, indptr, indices, data, B) from harvo's Q and B files");
}
