#pragma once

// LU decomposition of a dense square system by Doolittle elimination with scaled partial pivoting,
// and the solve with it. Both answer nothing (an empty optional) instead of a result that could not
// be trusted; callers turn that into their own message.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

using DenseRows = std::vector<std::vector<double>>;

struct LuFactorization {
    // The rows in pivoted order: the unit lower factor's multipliers below the diagonal, the upper
    // factor on and above it.
    DenseRows factors;
    // permutation[i] is the index of the input row now at position i.
    std::vector<std::size_t> permutation;
};

// Nothing when the matrix is empty, not square, holds a non-finite entry, has a zero row, or when a
// pivot is not above 2^-45 times its row's scale (the largest |entry| of that input row, never
// updated), or when elimination produces a non-finite value. Ties of the scaled pivot ratio go to
// the later row.
std::optional<LuFactorization> lu_factorize(DenseRows matrix);

// Nothing when the right-hand side's length differs from the system's, when it holds a non-finite
// value or when the solution does.
std::optional<std::vector<double>> lu_solve(const LuFactorization& factorization, std::span<const double> rhs);

// The block width lu_solve_many is fastest at; callers solving many right-hand sides group them so.
inline constexpr std::size_t kSolveBlock = 32;

// lu_solve of every right-hand side of a block at once, with the same result for each, bit for
// bit: every factor row is read once per block instead of once per right-hand side, which is what
// bounds the speed of many solves against one large factorization.
std::vector<std::optional<std::vector<double>>> lu_solve_many(const LuFactorization& factorization,
                                                              std::span<const std::vector<double>> rhs);

// The instruction sets the triangular sweeps can use on this processor ("avx512f", "avx2",
// "portable"), fastest first: lu_solve_many runs the first. All of them give the same bits.
std::vector<std::string_view> lu_sweep_kernels();

// lu_solve_many with the sweeps of one of lu_sweep_kernels(), for comparing them.
std::vector<std::optional<std::vector<double>>> lu_solve_many_with(const LuFactorization& factorization,
                                                                   std::span<const std::vector<double>> rhs,
                                                                   std::string_view kernel);

}  // namespace ferrolinde::core
