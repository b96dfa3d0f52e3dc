// Holder of the input model: the vertex list of an M model file, and a sparse
// matrix with an operand vector for a matrix-vector product.
#pragma once

#include <cstdint>
#include <vector>

class pcdwrapper {
 public:
  pcdwrapper();
  ~pcdwrapper();

  // Reads the vertex lines ("Vertex" number x y z ...) of an M model file into
  // `vertices`, three doubles each, in file order; every other line is ignored.
  // A line whose x, y or z is not a number is reported on standard output and
  // skipped. An unopenable file leaves `vertices` as it was. Returns whether
  // `vertices` is non-empty afterwards.
  bool readMFile(char const* path);

  // Reads the first line of a number-list file into `vecX`; each field that is
  // not a number is reported with its position and skipped. Returns whether
  // `vecX` is non-empty afterwards.
  bool readMatFile(char const* path);

  // Returns A * vecX, with A the n x n matrix of the triplets (matI, matJ,
  // matS), 1-based, n = vertices.size(), computed on a dense copy with BLAS
  // dgemv. Empty when matI is empty, and (with a message) when vecX does not
  // hold n values or an index lies outside 1..n.
  std::vector<double> multiplyMatrix();

  std::vector<std::vector<double>> vertices;
  std::vector<uint32_t> matI;
  std::vector<uint32_t> matJ;
  std::vector<double> matS;
  std::vector<double> vecX;
};
