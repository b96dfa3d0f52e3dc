// The holder's operand vector reader and its sparse matrix-vector product.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <climits>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "io/pcdwrapper.h"
#include "compat/dense.h"
#include "base/lapack_decl.h"

bool pcdwrapper::readMatFile(char const* path) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  vecX.clear();

  std::string line;
  std::getline(in, line);
  if (line.empty()) return false;

  // Single spaces separate fields; empty fields stay and fail to convert.
  std::vector<std::string> fields;
  boost::split(fields, line, boost::is_any_of(" \n"), boost::token_compress_off);
  for (const std::string& field : fields) {
    try {
      vecX.push_back(boost::lexical_cast<double>(field));
    } catch (const boost::bad_lexical_cast&) {
      std::printf("pcdwrapper::readMatFile: lexical_cast fail at No. %d\n",
                  static_cast<int>(vecX.size()));
    }
  }
  return !vecX.empty();
}

std::vector<double> pcdwrapper::multiplyMatrix() {
  if (matI.empty()) return std::vector<double>();
  const std::size_t n = vertices.size();

  // Refuse what would make the product read outside its arrays: an operand
  // of the wrong length, or a triplet index outside 1..n.
  if (vecX.size() != n) {
    std::printf(
        "pcdwrapper::multiplyMatrix: vecX holds %zu values but the matrix "
        "has %zu columns; no product\n",
        vecX.size(), n);
    return std::vector<double>();
  }
  for (std::size_t k = 0; k < matI.size() || k < matJ.size(); ++k) {
    const bool badI = k < matI.size() && (matI[k] == 0 || matI[k] > n);
    const bool badJ = k < matJ.size() && (matJ[k] == 0 || matJ[k] > n);
    if (badI || badJ) {
      std::printf(
          "pcdwrapper::multiplyMatrix: triplet %zu has %s %u outside 1..%zu; "
          "no product\n",
          k, badI ? "row" : "column", static_cast<unsigned>(badI ? matI[k] : matJ[k]), n);
      return std::vector<double>();
    }
  }

  // BLAS takes the order as a 32-bit int, so n <= INT_MAX and n * n cannot
  // wrap in size_t. A dense copy beyond what an array can hold is the
  // allocation failure it is (n^2 doubles for such n cannot be allocated
  // anyway), never a wrapped-around size.
  if (n > static_cast<std::size_t>(INT_MAX) || n * n > std::vector<double>().max_size())
    throw std::bad_alloc();
  const int N = static_cast<int>(n);

  std::vector<double> A(n * n, 0.0);
  std::vector<double> x(n, 0.0);
  std::vector<double> y(n, 0.0);

  // Triplet arrays of different lengths are refused by the conversion: A
  // stays zero and so does the product.
  convertIJS2colMatrix(matI, matJ, matS, A.data(), N, N);
  convertVector2Array(vecX, x.data());

  const char trans = 'N';
  const double alpha = 1.0;
  const double beta = 0.0;
  const int inc = 1;
  dgemv_(&trans, &N, &N, &alpha, A.data(), &N, x.data(), &inc, &beta, y.data(), &inc, 1);
  return y;
}
