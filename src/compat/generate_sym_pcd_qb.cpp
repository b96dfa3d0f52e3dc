// The heat-kernel matrix generator over search structures of its own.
#include "compat/comp_llpmatrix.h"
#include "operator/operator_core.h"

void generate_sym_pcd_qb(PCloud& cloud, double h, double rho, std::vector<uint32_t>& I,
                         std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                         harvo::GeneratorTimes* times) {
  const harvo::CloudSearch search(cloud.points);
  harvo::generate_rows(search, h, rho, I, J, S, B, harvo::stdio_sink(), times);
}
