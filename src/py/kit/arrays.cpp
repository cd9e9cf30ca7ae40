/*
 * Turns array views and flat spans of doubles into native containers: rows, (x, y) pairs, lane
 * rows, three-dimensional blocks, flat vectors in logical order, and numeric lists from JSON
 * arrays. Each array entry point checks dimensionality and shape first, then contiguity through
 * `require_contiguous`. Elements are then read either in one block copy, when memory order already
 * equals logical order, or one at a time. The per-element path uses `LogicalOrder` to turn a
 * row-major multi-index into a position in a C- or Fortran-ordered buffer, and `load` to copy out
 * each element.
 */
#include "py/kit/arrays.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/error.hpp"
#include "core/core_error.hpp"
#include "json/value.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::kit {

namespace {

// Any layout that is neither C nor Fortran contiguous is refused with TypeError `kNotContiguous`;
// callers run this after their dimension and shape checks, so those errors take precedence.
void require_contiguous(const ArrayView& array) {
    if (!array.contiguous()) throw_type_error(std::string(kNotContiguous));
}

// Position in memory of the logical element `index` (row-major multi-index) of a contiguous array.
// A Fortran-ordered array keeps its first index fastest, so the logical order is walked with the
// strides reversed.
class LogicalOrder {
public:
    // Callers have already required contiguity, so an array that is not C contiguous is treated as
    // Fortran ordered.
    explicit LogicalOrder(const ArrayView& array) : shape_(array.shape()), fortran_(!array.c_contiguous()) {}

    // Horner-style accumulation over the axes. For shape (3, 4) and index (2, 1), C order gives
    // 2*4+1 = 9; Fortran order walks the axes backwards, giving 1*3+2 = 5 (column 1 skips three
    // rows, then row 2). The result counts elements, not bytes.
    std::size_t offset(std::span<const std::size_t> index) const noexcept {
        std::size_t position = 0;
        if (fortran_) {
            for (std::size_t axis = shape_.size(); axis-- > 0;) position = position * shape_[axis] + index[axis];
        } else {
            for (std::size_t axis = 0; axis < shape_.size(); ++axis) position = position * shape_[axis] + index[axis];
        }
        return position;
    }

private:
    std::span<const std::size_t> shape_;
    bool fortran_;
};

// Reads one element without assuming the buffer is aligned for its type.
template <class T>
T load(const void* data, std::size_t position) {
    T value;
    // `position` is an element count, scaled here to a byte offset; memcpy is what makes unaligned
    // buffers readable.
    std::memcpy(&value, static_cast<const unsigned char*>(data) + position * sizeof(T), sizeof(T));
    return value;
}

template <class T, class Out>
std::vector<std::vector<Out>> rows_of(const ArrayView& array, std::string_view name) {
    // Checks run in a fixed order: dimensionality (ValueError), then layout (TypeError), then
    // columns (ValueError). A (0, 0) array is refused for having no columns even though it has no
    // rows.
    if (array.ndim() != 2) throw_value_error(fmt::format("{} must be two-dimensional", name));
    require_contiguous(array);
    const std::size_t rows = array.shape()[0];
    const std::size_t columns = array.shape()[1];
    if (columns == 0) throw_value_error(fmt::format("{} must have at least one column", name));
    // One empty vector per row, sized or filled by the branch that follows.
    std::vector<std::vector<Out>> result(rows);
    if (array.c_contiguous()) {
        // Row-major rows are already laid out as wanted: each row is one run of the buffer.
        const auto* bytes = static_cast<const unsigned char*>(array.data());
        for (std::size_t row = 0; row < rows; ++row) {
            // When no conversion is needed, each row is one memcpy. With 4 double columns, row 2
            // starts at byte 2*4*8 = 64.
            if constexpr (std::is_same_v<T, Out>) {
                result[row].resize(columns);
                std::memcpy(result[row].data(), bytes + row * columns * sizeof(T), columns * sizeof(T));
            } else {
                result[row].reserve(columns);
                for (std::size_t column = 0; column < columns; ++column) {
                    // For the bool path, each byte converts through `static_cast<bool>`, so any
                    // nonzero byte becomes true.
                    result[row].push_back(static_cast<Out>(load<T>(bytes, row * columns + column)));
                }
            }
        }
        return result;
    }
    // Fortran-ordered arrays are gathered element by element, because a row is scattered across
    // the buffer with a stride of `rows`.
    const LogicalOrder order(array);
    for (std::size_t row = 0; row < rows; ++row) {
        result[row].reserve(columns);
        for (std::size_t column = 0; column < columns; ++column) {
            const std::size_t index[2] = {row, column};
            result[row].push_back(static_cast<Out>(load<T>(array.data(), order.offset(index))));
        }
    }
    return result;
}

}  // namespace

// The fast-path conditions match every check `rows_of` makes, so that call cannot throw. Anything
// else, such as another element type, another dimensionality, a non-contiguous layout or zero
// columns, goes to the generic list conversion, which decides what to accept and which error to
// raise.
std::vector<std::vector<double>> to_f64_rows(Borrowed object) {
    if (const std::optional<ArrayView> array = exact_f64_array(object);
        array && array->ndim() == 2 && array->contiguous() && array->shape()[1] > 0) {
        return rows_of<double, double>(*array, "rows");
    }
    return list_of(to_f64_list)(object);
}

Rows array2_rows_f64(const ArrayView& array, std::string_view name) {
    // A wrong element type is a precondition of the caller, checked with FL_ENSURE rather than
    // raised as a Python error.
    FL_ENSURE(array.element() == Element::Float64, "array2_rows_f64 needs a float64 array");
    return rows_of<double, double>(array, name);
}

BoolRows array2_rows_bool(const ArrayView& array, std::string_view name) {
    // `BoolRows` holds `std::vector<bool>`, whose type differs from `uint8_t`, so `rows_of` always
    // takes its per-element path here.
    FL_ENSURE(array.element() == Element::Bool, "array2_rows_bool needs a bool array");
    // NumPy booleans are one byte, 0 or 1.
    return rows_of<std::uint8_t, bool>(array, name);
}

std::vector<double> array1_f64(const ArrayView& array, std::string_view name) {
    FL_ENSURE(array.element() == Element::Float64, "array1_f64 needs a float64 array");
    // A one-dimensional argument of another dimensionality is refused like one of another element
    // type: as a failed argument conversion.
    if (array.ndim() != 1) throw_type_error(fmt::format("{} must be one-dimensional", name));
    // A one-dimensional contiguous array has the same memory order in C and Fortran layout, so one
    // raw copy is already in logical order.
    require_contiguous(array);
    std::vector<double> values(array.size());
    // The guard keeps memcpy from receiving the possibly null data pointer of an empty vector.
    if (!values.empty()) std::memcpy(values.data(), array.data(), values.size() * sizeof(double));
    return values;
}

std::vector<CoordinatePair> coordinate_pairs_from_array(const ArrayView& array) {
    FL_ENSURE(array.element() == Element::Float64, "coordinates need a float64 array");
    // Short-circuiting keeps `shape()[1]` from being read unless there are two dimensions.
    if (array.ndim() != 2 || array.shape()[1] != 2) {
        throw_value_error("coords must be a two-column array with shape (n, 2)");
    }
    require_contiguous(array);
    const std::size_t rows = array.shape()[0];
    const LogicalOrder order(array);
    std::vector<CoordinatePair> pairs(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t x_index[2] = {row, 0};
        const std::size_t y_index[2] = {row, 1};
        // Columns 0 and 1 are read through the logical order, so for a Fortran (n, 2) array x
        // comes from the first n values and y from the next n.
        pairs[row] = {load<double>(array.data(), order.offset(x_index)), load<double>(array.data(), order.offset(y_index))};
    }
    return pairs;
}

std::vector<CoordinatePair> collect_coordinate_pairs(std::span<const double> values, std::size_t width) {
    FL_ENSURE(width >= 2, "coordinate rows need at least two values");
    std::vector<CoordinatePair> pairs;
    pairs.reserve(values.size() / width);
    // Only whole rows are taken. With 7 values and width 3, rows start at 0 and 3; at start 6, 6+3
    // = 9 exceeds 7, so the trailing value is dropped. The width check keeps `start + 1` inside
    // each row.
    for (std::size_t start = 0; start + width <= values.size(); start += width) {
        pairs.push_back({values[start], values[start + 1]});
    }
    return pairs;
}

std::vector<LaneRow> collect_lane_rows(std::span<const double> values, std::size_t width) {
    FL_ENSURE(width >= 4, "lane rows need at least four values");
    std::vector<LaneRow> lanes;
    lanes.reserve(values.size() / width);
    // Same stepping as the coordinate pairs. With 10 values and width 4, two lanes are taken and
    // the last 2 values are ignored.
    for (std::size_t start = 0; start + width <= values.size(); start += width) {
        lanes.push_back({values[start], values[start + 1], values[start + 2], values[start + 3]});
    }
    return lanes;
}

std::vector<Rows> covariate_blocks(const ArrayView& array) {
    FL_ENSURE(array.element() == Element::Float64 && array.ndim() == 3, "covariates need a 3-d float64 array");
    require_contiguous(array);
    const std::size_t times = array.shape()[0];
    const std::size_t nodes = array.shape()[1];
    const std::size_t covariates = array.shape()[2];
    const LogicalOrder order(array);
    // Preallocating the full shape means a zero-length axis simply yields empty blocks or empty
    // node rows.
    std::vector<Rows> blocks(times, Rows(nodes, std::vector<double>(covariates)));
    for (std::size_t time = 0; time < times; ++time) {
        for (std::size_t node = 0; node < nodes; ++node) {
            for (std::size_t covariate = 0; covariate < covariates; ++covariate) {
                const std::size_t index[3] = {time, node, covariate};
                // The index is given in logical (time, node, covariate) order; `offset` maps it to
                // memory for either layout.
                blocks[time][node][covariate] = load<double>(array.data(), order.offset(index));
            }
        }
    }
    return blocks;
}

std::vector<double> numeric_parameter_list(std::span<const json::Value> elements, std::string_view name) {
    std::vector<double> numbers;
    numbers.reserve(elements.size());
    for (const json::Value& element : elements) {
        // Unsigned and signed integers are widened to double; any other JSON type falls to the
        // default branch.
        switch (element.type()) {
            case json::Value::Type::Unsigned:
                numbers.push_back(static_cast<double>(element.as_unsigned()));
                break;
            case json::Value::Type::Signed:
                numbers.push_back(static_cast<double>(element.as_signed()));
                break;
            case json::Value::Type::Float:
                numbers.push_back(element.as_float());
                break;
            default:
                // The throw discards the numbers collected so far, so one non-number refuses the
                // whole list.
                core::throw_invalid_input(fmt::format("parameter {} must contain only numbers", name));
        }
    }
    return numbers;
}

Rows rows_from_row_major(std::span<const double> values, std::size_t rows, std::size_t columns) {
    FL_ENSURE(values.size() == rows * columns, "matrix values do not match its shape");
    Rows result(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        // Row `row` starts at `row * columns`. For 2 rows of 3, row 1 is `values[3..6)`; with zero
        // columns every row is assigned an empty range.
        const auto start = values.begin() + static_cast<std::ptrdiff_t>(row * columns);
        result[row].assign(start, start + static_cast<std::ptrdiff_t>(columns));
    }
    return result;
}

std::vector<double> logical_f64(const ArrayView& array) {
    FL_ENSURE(array.element() == Element::Float64, "logical_f64 needs a float64 array");
    require_contiguous(array);
    // Returning early means the data pointer of an empty array is never read.
    if (array.size() == 0) return {};
    // For a C-contiguous or at most one-dimensional array, memory order already is logical order.
    if (array.c_contiguous() || array.ndim() <= 1) {
        // An aligned buffer is copied in one pass; otherwise through zeroed storage and memcpy.
        const auto* first = static_cast<const double*>(array.data());
        // The typed range constructor is used only when the pointer is aligned for double;
        // otherwise memcpy copies the bytes into zeroed storage.
        if (reinterpret_cast<std::uintptr_t>(first) % alignof(double) == 0) {
            return std::vector<double>(first, first + array.size());
        }
        std::vector<double> values(array.size());
        std::memcpy(values.data(), array.data(), values.size() * sizeof(double));
        return values;
    }
    // Multi-dimensional Fortran arrays are walked in logical order with an odometer index. For
    // shape (2, 3) the visit order is (0,0), (0,1), (0,2), (1,0)…, which `offset` maps to
    // positions 0, 2, 4, 1….
    std::vector<double> values(array.size());
    const LogicalOrder order(array);
    std::vector<std::size_t> index(array.ndim(), 0);
    for (std::size_t flat = 0; flat < values.size(); ++flat) {
        values[flat] = load<double>(array.data(), order.offset(index));
        for (std::size_t axis = index.size(); axis-- > 0;) {
            // The last axis advances first. An axis that reaches its length resets to 0 and
            // carries into the axis before it; after the final element the index wraps to all
            // zeros and the loop ends on the flat count.
            if (++index[axis] < array.shape()[axis]) break;
            index[axis] = 0;
        }
    }
    return values;
}

}  // namespace ferrolinde::py::kit
