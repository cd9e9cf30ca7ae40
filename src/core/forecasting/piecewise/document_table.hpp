#pragma once

// The table form shared by the piecewise output documents: an object with "columns" (the record
// keys in reading order), "model", "records" (one object per record) and at most one extra key,
// every object's keys in ascending byte order. One column list per record kind drives the
// "columns" array, the writer and the value form alike; keys that a record carries without
// listing them as columns are marked unlisted.
//
// Records are streamed: each series renders its records into its own text (or value list) on a
// worker, and the series are joined in id order, so the text never depends on the thread count
// and no document is held twice in memory.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/forecasting/texts.hpp"
#include "json/json.hpp"

namespace ferrolinde::core::piecewise_documents {

// One cell of a record: an unsigned integer, a number (non-finite written as null), a text or a
// whole JSON value.
using Cell = std::variant<std::uint64_t, double, std::string_view, const json::Value*>;

template <class Record>
struct Column {
    std::string_view key;
    bool listed;  // part of "columns"
    Cell (*cell)(const Record&);
};

inline json::Value cell_value(const Cell& cell) {
    return std::visit(
        [](const auto& value) -> json::Value {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, const json::Value*>) {
                return *value;
            } else {
                return json::Value(value);
            }
        },
        cell);
}

inline void write_cell(json::Writer& writer, const Cell& cell) {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                writer.u64(value);
            } else if constexpr (std::is_same_v<T, double>) {
                writer.f64(value);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                writer.string(value);
            } else {
                json::ValueKind::write(writer, *value);
            }
        },
        cell);
}

// The columns of a record kind, and their indexes in ascending byte order of the key.
template <class Record, std::size_t N>
class Table {
public:
    explicit constexpr Table(std::array<Column<Record>, N> columns) : columns_(columns) {
        for (std::size_t index = 0; index < N; ++index) sorted_[index] = index;
        std::sort(sorted_.begin(), sorted_.end(),
                  [&](std::size_t a, std::size_t b) { return columns_[a].key < columns_[b].key; });
    }

    json::Value column_names() const {
        json::Value::Array names;
        for (const Column<Record>& column : columns_) {
            if (column.listed) names.emplace_back(column.key);
        }
        return json::Value(std::move(names));
    }

    void write(json::Writer& writer, const Record& record) const {
        writer.begin_object();
        for (const std::size_t index : sorted_) {
            writer.key(columns_[index].key);
            write_cell(writer, columns_[index].cell(record));
        }
        writer.end_object();
    }

    json::Value value(const Record& record) const {
        json::Value::Object object;
        for (const Column<Record>& column : columns_) object.emplace(std::string(column.key), cell_value(column.cell(record)));
        return json::Value(std::move(object));
    }

private:
    std::array<Column<Record>, N> columns_;
    std::array<std::size_t, N> sorted_{};
};

// Renders the records one series emits as the comma-separated members of the "records" array.
class RecordText {
public:
    RecordText() : writer_(text_, json::Style::Compact, kForecastExponentSign) { writer_.begin_array(); }

    template <class Record, std::size_t N>
    void add(const Table<Record, N>& table, const Record& record) {
        table.write(writer_, record);
    }

    // The members without the enclosing brackets (empty when nothing was added).
    std::string finish() {
        writer_.end_array();
        return text_.substr(1, text_.size() - 2);
    }

private:
    std::string text_;
    json::Writer writer_;
};

// The value form: the records as JSON values.
class RecordValues {
public:
    template <class Record, std::size_t N>
    void add(const Table<Record, N>& table, const Record& record) {
        values_.push_back(table.value(record));
    }
    json::Value::Array finish() { return std::move(values_); }

private:
    json::Value::Array values_;
};

// A value written compactly with the forecast number forms.
std::string compact_text(const json::Value& value);

// The envelope text around the per-series record texts: "columns", "model", the extra key when
// `extra_key` is not empty (before or after "records" by byte order), "records".
std::string envelope_text(const json::Value& columns, std::string_view extra_key, const json::Value& extra,
                          const std::vector<std::string>& series_records);

// The same envelope as a value.
json::Value envelope_value(const json::Value& columns, std::string_view extra_key, json::Value extra,
                           std::vector<json::Value::Array> series_records);

}  // namespace ferrolinde::core::piecewise_documents
