#include "py/kit/splitter_label.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace ferrolinde::py::kit {

namespace {

// Shortest digits that read back to the same value, never in exponent form and without a
// trailing ".0", so that the label parses back to the period it came from.
std::string plain_decimal(double value) {
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string splitter_option_label(const core::SplitterKind& splitter) {
    using Tag = core::SplitterKind::Tag;
    switch (splitter.tag) {
        case Tag::Auto:
            return "auto";
        case Tag::Axis:
            return "axis";
        case Tag::AxisHistogram:
            return fmt::format("axis_histogram:{}", splitter.bins);
        case Tag::Diagonal2D:
            return "diagonal_2d";
        case Tag::Gaussian2D:
            return "gaussian_2d";
        case Tag::Periodic:
            // The daily period has its own name; a period read back from a file may differ from 24
            // in the last bits only.
            if (std::abs(splitter.period - 24.0) < 1e-12) return "periodic_time";
            return fmt::format("periodic:{}", plain_decimal(splitter.period));
        case Tag::SparseSet:
            return "sparse_set";
    }
    return "auto";
}

}  // namespace ferrolinde::py::kit
