#include "py/prob/arguments.hpp"

#include <cstring>
#include <string_view>

#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::prob_family {

namespace {

// A read-only view of a C-contiguous buffer of doubles with `ndim` dimensions, released with it.
class DoubleBuffer {
public:
    DoubleBuffer(kit::Borrowed object, int ndim) {
        if (PyUnicode_Check(object.get()) || !PyObject_CheckBuffer(object.get())) return;
        if (PyObject_GetBuffer(object.get(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        const std::string_view format = view_.format != nullptr ? view_.format : "B";
        usable_ = view_.ndim == ndim && view_.itemsize == sizeof(double) &&
                  (format == "d" || format == "=d" || format == "@d" || format == "<d");
    }
    ~DoubleBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    bool usable() const noexcept { return usable_; }
    const double* data() const noexcept { return static_cast<const double*>(view_.buf); }
    std::size_t extent(int axis) const noexcept { return static_cast<std::size_t>(view_.shape[axis]); }

private:
    Py_buffer view_{};
    bool held_ = false;
    bool usable_ = false;
};

}  // namespace

std::vector<double> to_values(kit::Borrowed object) {
    const DoubleBuffer buffer(object, 1);
    if (buffer.usable()) return std::vector<double>(buffer.data(), buffer.data() + buffer.extent(0));
    return kit::to_f64_list(object);
}

std::vector<std::vector<double>> to_value_rows(kit::Borrowed object) {
    const DoubleBuffer buffer(object, 2);
    if (buffer.usable()) {
        const std::size_t rows = buffer.extent(0);
        const std::size_t columns = buffer.extent(1);
        std::vector<std::vector<double>> out(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            out[row].assign(buffer.data() + row * columns, buffer.data() + (row + 1) * columns);
        }
        return out;
    }
    return kit::list_of(to_values)(object);
}

std::vector<prob::CentralInterval> to_intervals(kit::Borrowed object) {
    auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_f64, to_values, to_values))(object);
    std::vector<prob::CentralInterval> intervals;
    intervals.reserve(tuples.size());
    for (auto& [alpha, lower, upper] : tuples) {
        intervals.push_back(prob::CentralInterval{alpha, std::move(lower), std::move(upper)});
    }
    return intervals;
}

std::vector<prob::DiffusionEdge> to_edges(kit::Borrowed object) {
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_usize, kit::to_usize, kit::to_f64))(object);
    std::vector<prob::DiffusionEdge> edges;
    edges.reserve(tuples.size());
    for (const auto& [source, target, weight] : tuples) edges.push_back(prob::DiffusionEdge{source, target, weight});
    return edges;
}

}  // namespace ferrolinde::py::prob_family
