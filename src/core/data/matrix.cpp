/*
 * Holds a row-major block of finite doubles, either owned or viewed from caller storage through
 * values_, together with optional sparse-set columns and an optional schema. Every dense block
 * passes check_shape before it is stored. with_sparse_sets and with_feature_schema are rvalue
 * builders; each one checks the schema against the dense column count plus the sparse column
 * count, so they may be called in either order. Copies always own their values, whatever the
 * source did.
 */
#include "core/data/matrix.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Sorted ascending, duplicates removed. Short lists (the common case) use insertion sort.
void normalise_ids(std::vector<std::uint64_t>& ids) {
    // Example: [5,3,5] sorts to [3,5,5], and unique then gives [3,5].
    if (ids.size() <= 20) {
        for (std::size_t index = 1; index < ids.size(); ++index) {
            const std::uint64_t id = ids[index];
            std::size_t pos = index;
            while (pos > 0 && ids[pos - 1] > id) {
                ids[pos] = ids[pos - 1];
                --pos;
            }
            ids[pos] = id;
        }
    } else {
        std::sort(ids.begin(), ids.end());
    }
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Values per task of the finite check; the chunks depend only on the value count.
constexpr std::size_t kFiniteGrain = std::size_t{1} << 16;

// A chunk's verdict from the exponent bits alone, without a branch per value, so the loop
// vectorises; NaN and the infinities are exactly the values whose exponent bits are all set.
bool chunk_finite(const double* values, std::size_t count) noexcept {
    constexpr std::uint64_t exponent = 0x7FF0000000000000ULL;
    std::uint64_t bad = 0;
    for (std::size_t index = 0; index < count; ++index) {
        // Example: 1.0 has exponent bits 0x3FF, so the masked value differs from the mask; only
        // NaN and ±infinity set all eleven bits.
        bad |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(values[index]) & exponent) == exponent);
    }
    return bad == 0;
}

// Runs on every fit and prediction input, so large inputs are checked in parallel.
bool all_finite(std::span<const double> values) {
    // Inputs of up to one grain are checked on the calling thread.
    if (values.size() <= kFiniteGrain) return chunk_finite(values.data(), values.size());
    std::atomic<bool> finite{true};
    base::parallel_for(values.size(), kFiniteGrain, [&](std::size_t begin, std::size_t end) {
        // The flag only ever goes from true to false, so skipping the rest of a chunk once a bad
        // value has been found cannot change the result.
        if (!finite.load(std::memory_order_relaxed)) return;
        if (!chunk_finite(values.data() + begin, end - begin)) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

}  // namespace

bool SparseSetColumn::contains_any(std::size_t row, std::span<const std::uint64_t> query) const noexcept {
    // A row past the end holds no ids, so it matches nothing.
    if (row >= entries.size()) return false;
    const std::vector<std::uint64_t>& ids = entries[row];
    // Entries that went through with_sparse_sets are sorted; any others fall back to a linear
    // search per query id.
    const bool sorted = std::is_sorted(ids.begin(), ids.end());
    if (!sorted) {
        for (std::uint64_t wanted : query) {
            if (std::find(ids.begin(), ids.end(), wanted) != ids.end()) return true;
        }
        return false;
    }
    if (query.empty() || ids.empty()) return false;
    // A single stored id is looked up among the query ids instead of running binary searches.
    if (ids.size() == 1) {
        return std::find(query.begin(), query.end(), ids.front()) != query.end();
    }
    for (std::uint64_t wanted : query) {
        if (std::binary_search(ids.begin(), ids.end(), wanted)) return true;
    }
    return false;
}

void FeatureMatrix::check_shape(std::size_t rows, std::size_t cols, std::span<const double> values) {
    if (rows == 0) throw_invalid_input("dataset must contain at least one row");
    if (cols == 0) throw_invalid_input("dataset must contain at least one column");
    // Dividing first keeps rows*cols from wrapping; for example, a wrapped product could otherwise
    // equal a short values.size().
    if (rows > std::numeric_limits<std::size_t>::max() / cols || rows * cols != values.size()) {
        throw_invalid_input(fmt::format("matrix shape {}x{} does not match {} values", rows, cols, values.size()));
    }
    if (!all_finite(values)) throw_invalid_input("dataset values must be finite");
    // The shape is stored only after every check has passed.
    rows_ = rows;
    cols_ = cols;
}

FeatureMatrix::FeatureMatrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
    check_shape(rows, cols, values);
    owned_ = std::move(values);
    // values_ views the owned buffer, so owning and borrowing matrices are read in the same way.
    values_ = owned_;
}

// values_ views the caller's storage, which must outlive the matrix and every use of it.
FeatureMatrix FeatureMatrix::borrowing(std::size_t rows, std::size_t cols, std::span<const double> values) {
    FeatureMatrix matrix;
    matrix.check_shape(rows, cols, values);
    matrix.values_ = values;
    return matrix;
}

// The viewed values are copied into owned_, so copying a borrowing matrix yields one that owns its
// data.
FeatureMatrix::FeatureMatrix(const FeatureMatrix& other)
    : owned_(other.values_.begin(), other.values_.end()),
      values_(owned_),
      sparse_sets_(other.sparse_sets_),
      feature_schema_(other.feature_schema_),
      rows_(other.rows_),
      cols_(other.cols_) {}

FeatureMatrix& FeatureMatrix::operator=(const FeatureMatrix& other) {
    // Goes through the copy constructor, so the target ends up owning its data even when `other`
    // borrowed.
    if (this != &other) *this = FeatureMatrix(other);
    return *this;
}

FeatureMatrix FeatureMatrix::from_rows(std::span<const std::vector<double>> rows) {
    // These checks come before the constructor's own checks so that a ragged table gets a
    // row-specific message.
    if (rows.empty()) throw_invalid_input("dataset must contain at least one row");
    const std::size_t cols = rows.front().size();
    if (cols == 0) throw_invalid_input("dataset must contain at least one column");
    for (const auto& row : rows) {
        if (row.size() != cols) throw_invalid_input("all rows must have the same number of columns");
    }
    std::vector<double> values;
    values.reserve(rows.size() * cols);
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    return FeatureMatrix(rows.size(), cols, std::move(values));
}

FeatureMatrix FeatureMatrix::with_sparse_sets(std::vector<SparseSetColumn> columns) && {
    for (auto& column : columns) {
        // Ids are normalised before the row count check, so the stored lists are sorted and
        // duplicate-free.
        for (auto& ids : column.entries) normalise_ids(ids);
    }
    for (std::size_t index = 0; index < columns.size(); ++index) {
        if (columns[index].size() != rows_) {
            throw_invalid_input(fmt::format("sparse set column {} has {} rows but dense matrix has {} rows", index,
                                            columns[index].size(), rows_));
        }
    }
    // A schema that is already attached must still fit once the new sparse columns are counted.
    if (feature_schema_) check_schema(*feature_schema_, cols_, columns.size());
    sparse_sets_ = std::move(columns);
    return std::move(*this);
}

FeatureMatrix FeatureMatrix::with_feature_schema(FeatureSchema schema) && {
    // The schema is checked by itself first, then against the current dense and sparse counts.
    schema.validate();
    check_schema(schema, cols_, sparse_sets_.size());
    feature_schema_ = std::move(schema);
    return std::move(*this);
}

void FeatureMatrix::check_schema(const FeatureSchema& schema, std::size_t dense_count, std::size_t sparse_count) {
    // A schema with no names and no kinds is accepted without further checks.
    if (schema.names.empty() && schema.kinds.empty()) return;
    // The longer of the two lists is used because an unvalidated schema may have unequal lengths.
    const std::size_t length = std::max(schema.names.size(), schema.kinds.size());
    if (length != dense_count + sparse_count) {
        throw_invalid_input(fmt::format(
            "feature schema length {} does not match dataset feature count {} ({} dense + {} sparse-set)", length,
            dense_count + sparse_count, dense_count, sparse_count));
    }
    // A validated schema has equal lengths, but check_schema may see an unvalidated one.
    auto name_at = [&](std::size_t index) -> std::string_view {
        return index < schema.names.size() ? std::string_view(schema.names[index]) : std::string_view();
    };
    auto kind_at = [&](std::size_t index) {
        return index < schema.kinds.size() ? schema.kinds[index] : FeatureKind::numeric();
    };
    // Example: with 2 dense and 1 sparse column, kinds 0 and 1 must not be SparseSet and kind 2
    // must be.
    for (std::size_t index = 0; index < dense_count; ++index) {
        if (kind_at(index).tag == FeatureKind::Tag::SparseSet) {
            throw_invalid_input(fmt::format(
                "feature schema entry '{}' at dense index {} is sparse_set; sparse_set entries must correspond to "
                "sparse-set columns after the {} dense features",
                name_at(index), index, dense_count));
        }
    }
    for (std::size_t index = 0; index < sparse_count; ++index) {
        if (kind_at(dense_count + index).tag != FeatureKind::Tag::SparseSet) {
            throw_invalid_input(fmt::format("feature schema entry '{}' at sparse-set index {} must be sparse_set",
                                            name_at(dense_count + index), index));
        }
    }
}

FeatureSchema FeatureMatrix::schema_or_default() const {
    if (feature_schema_) return *feature_schema_;
    FeatureSchema schema;
    // Example: 2 dense columns and one sparse column give "feature_0", "feature_1",
    // "sparse_set_0", with kinds Numeric, Numeric, SparseSet.
    schema.names = default_feature_names(0, cols_);
    schema.kinds.assign(cols_, FeatureKind::numeric());
    for (std::size_t index = 0; index < sparse_sets_.size(); ++index) {
        schema.names.push_back(fmt::format("sparse_set_{}", index));
        schema.kinds.push_back(FeatureKind::sparse_set());
    }
    return schema;
}

}  // namespace ferrolinde::core
