/*
 * Converts Python arguments into float vectors, float rows and diffusion edges for the
 * probabilistic functions. Values and RowsArgument first ask float64_buffer for a C-contiguous
 * float64 buffer of the wanted rank. On success they keep the shared BufferHold beside a view into
 * its memory. Otherwise they convert item by item into owned vectors and view those. to_value_rows
 * and to_edges return owned copies.
 */
#include "py/prob/arguments.hpp"

#include <string_view>

#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::prob_family {

// Owns one exported Py_buffer, and its destructor releases it, so the export ends when the last
// BufferHold copy goes.
struct ExportedBuffer {
    Py_buffer view{};
    ~ExportedBuffer() { PyBuffer_Release(&view); }
};

namespace {

// The object's C-contiguous float64 buffer of `ndim` dimensions, or nothing.
BufferHold float64_buffer(kit::Borrowed object, int ndim) {
    // A str never takes the buffer path.
    if (PyUnicode_Check(object.get()) || !PyObject_CheckBuffer(object.get())) return nullptr;
    auto hold = std::make_shared<ExportedBuffer>();
    // A failed export leaves a Python error set, which is cleared so the caller can fall back to
    // item-by-item conversion.
    if (PyObject_GetBuffer(object.get(), &hold->view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        // With obj null, the destructor's PyBuffer_Release does nothing when hold is dropped.
        hold->view.obj = nullptr;  // nothing to release
        return nullptr;
    }
    const Py_buffer& view = hold->view;
    // A null format means unsigned bytes under the buffer protocol, so it is read as "B" and
    // rejected below.
    const std::string_view format = view.format != nullptr ? view.format : "B";
    // Only native ("d", "=d", "@d") and little-endian ("<d") double codes pass.
    const bool doubles = format == "d" || format == "=d" || format == "@d" || format == "<d";
    // Returning null drops hold and ends the export at once; a float32 array (itemsize 4) goes the
    // item-by-item way.
    if (view.ndim != ndim || view.itemsize != sizeof(double) || !doubles) return nullptr;
    return hold;
}

}  // namespace

Values to_values(kit::Borrowed object) {
    Values values;
    if (BufferHold buffer = float64_buffer(object, 1)) {
        // The length is the first dimension, and buffer_ keeps the data exported while the Values
        // lives.
        values.view_ = {static_cast<const double*>(buffer->view.buf), static_cast<std::size_t>(buffer->view.shape[0])};
        values.buffer_ = std::move(buffer);
        return values;
    }
    values.owned_ = kit::to_f64_list(object);
    values.view_ = values.owned_;
    return values;
}

RowsArgument to_rows(kit::Borrowed object) {
    RowsArgument argument;
    if (BufferHold buffer = float64_buffer(object, 2)) {
        // Rows and columns come from shape[0] and shape[1], viewing the buffer held in buffer_.
        argument.rows_ = prob::ValueRows(static_cast<const double*>(buffer->view.buf),
                                         static_cast<std::size_t>(buffer->view.shape[0]),
                                         static_cast<std::size_t>(buffer->view.shape[1]));
        argument.buffer_ = std::move(buffer);
        return argument;
    }
    // owned_ is filled before rows_ is made to view it.
    argument.owned_ = to_value_rows(object);
    argument.rows_ = prob::ValueRows(argument.owned_);
    return argument;
}

std::vector<std::vector<double>> to_value_rows(kit::Borrowed object) {
    if (BufferHold buffer = float64_buffer(object, 2)) {
        const auto* data = static_cast<const double*>(buffer->view.buf);
        const auto rows = static_cast<std::size_t>(buffer->view.shape[0]);
        const auto columns = static_cast<std::size_t>(buffer->view.shape[1]);
        std::vector<std::vector<double>> out(rows);
        // Row r is the slice [r*columns, (r+1)*columns); for shape (2, 3), row 1 is elements 3 to
        // 5.
        for (std::size_t row = 0; row < rows; ++row) out[row].assign(data + row * columns, data + (row + 1) * columns);
        return out;
    }
    // Each outer item converts as its own float vector, and no row length is checked here.
    return kit::list_of([](kit::Borrowed row) { return kit::to_f64_list(row); })(object);
}

std::vector<prob::DiffusionEdge> to_edges(kit::Borrowed object) {
    // Each edge must be a tuple of exactly (index, index, float).
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_usize, kit::to_usize, kit::to_f64))(object);
    std::vector<prob::DiffusionEdge> edges;
    edges.reserve(tuples.size());
    for (const auto& [source, target, weight] : tuples) edges.push_back(prob::DiffusionEdge{source, target, weight});
    return edges;
}

}  // namespace ferrolinde::py::prob_family
