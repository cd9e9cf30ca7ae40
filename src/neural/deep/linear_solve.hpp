#pragma once

#include <vector>

namespace ferrolinde::neural {

// Solves matrix × x = rhs (n = rhs.size(), matrix n × n) by Gauss-Jordan elimination with partial
// pivoting (the first largest magnitude wins). A pivot below 1e-12 in magnitude leaves its column
// alone: a singular or nearly singular system is not an error, its skipped unknowns keep whatever
// the right-hand side holds there. The absolute threshold is deliberate: the callers solve small
// ridge systems whose diagonal carries at least 1e-4.
std::vector<double> solve_linear_system(std::vector<std::vector<double>> matrix, std::vector<double> rhs);

}  // namespace ferrolinde::neural
