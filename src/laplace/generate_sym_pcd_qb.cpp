// The heat-kernel matrix generator: every point in index order, its area
// appended to B and its row's kernel weights to the triplets.
#include "comp_llpmatrix.h"
#include "heat_kernel_rows.h"

#include <chrono>
#include <cstdio>

// Walks the points in index order, appending each one's kernel weights to I, J, S as triplets and
// its area to B. The four vectors are not emptied first, so earlier contents stay in front.
// Progress goes to standard output, the note on repeated vertices to standard error.
void generate_sym_pcd_qb(PCloud& cloud, double h, double rho,
                         std::vector<uint32_t>& I, std::vector<uint32_t>& J,
                         std::vector<double>& S, std::vector<double>& B,
                         GeneratorTimes* times) {
  std::puts("generate_varnoskite_symmetric_matrix_sparse");
  std::printf("h: %f, rho: %f\n", h, rho);
  HeatKernelRows rows(cloud, h, rho);
  std::printf("nmfactor: %f\n", rows.nmfactor());
  if (rows.repeated_vertices() > 0)
    std::fprintf(stderr,
                 "generate_sym_pcd_qb: %zu vertices repeat the coordinates of "
                 "an earlier vertex; each copy is kept as a point of its own\n",
                 rows.repeated_vertices());
  rows.times = times;

  std::vector<uint32_t> columns;
  std::vector<double> weights;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    std::printf("i: %d\r", static_cast<int>(i));
    rows.query(i);
    const double area = rows.area(i);
    // The clock starts after query and area, so times->weights covers only building and storing
    // the row.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    columns.clear();
    weights.clear();
    rows.row(i, columns, weights);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      // Indices are stored from 1: point 0 with column 4 becomes (1, 5).
      I.push_back(i + 1);
      J.push_back(columns[k] + 1);
      S.push_back(weights[k]);
    }
    // Outside the inner loop, so a point whose row is empty still gets its area.
    B.push_back(area);
    if (times != nullptr)
      times->weights += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::putchar('\n');
}
