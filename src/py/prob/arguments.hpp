#pragma once

// Argument converters of the probabilistic functions. Float vectors take any sequence but a str. A
// C-contiguous float64 buffer (a NumPy array) is read in place instead of item by item: the
// argument keeps the buffer exported, so the data stays valid (and the array cannot be resized)
// while a section without the interpreter lock reads it; it is released with the lock held.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "prob/diffusion_scenarios.hpp"
#include "prob/scores.hpp"
#include "prob/validation.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py::prob_family {

// An exported buffer, released when the last holder goes.
struct ExportedBuffer;
using BufferHold = std::shared_ptr<ExportedBuffer>;

// A float vector argument: a view of the caller's float64 buffer or an owned copy.
class Values {
public:
    std::span<const double> span() const noexcept { return view_; }
    operator std::span<const double>() const noexcept { return view_; }

    friend Values to_values(kit::Borrowed object);

private:
    BufferHold buffer_;
    std::vector<double> owned_;
    std::span<const double> view_;
};

Values to_values(kit::Borrowed object);

inline std::optional<Values> to_optional_values(kit::Borrowed object) { return kit::optional(to_values)(object); }

// Rows of floats: a two-dimensional float64 array read in place, or any sequence of float vectors.
class RowsArgument {
public:
    prob::ValueRows rows() const noexcept { return rows_; }

    friend RowsArgument to_rows(kit::Borrowed object);

private:
    BufferHold buffer_;
    std::vector<std::vector<double>> owned_;
    prob::ValueRows rows_;
};

RowsArgument to_rows(kit::Borrowed object);

// Rows copied into owned vectors, for operations that take them so.
std::vector<std::vector<double>> to_value_rows(kit::Borrowed object);

// (source, target, weight) tuples of exactly three items, the indices non-negative.
std::vector<prob::DiffusionEdge> to_edges(kit::Borrowed object);

}  // namespace ferrolinde::py::prob_family
