// Q and B assembly: the operator core with the console as its sink.
#include "compat/harvo.h"

bool cal_sym_pcd_qb(std::vector<std::vector<double>>& vertices, std::vector<uint32_t>& I,
                    std::vector<uint32_t>& J, std::vector<double>& S, std::vector<double>& B,
                    harvo::AssemblyTimes* times) {
  return harvo::build_operator(vertices, I, J, S, B, harvo::stdio_sink(), times).ok();
}
