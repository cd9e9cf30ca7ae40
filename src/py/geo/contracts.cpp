// TimeIndex, PanelIndex and CoordinateMatrix: each object owns one validated record and never
// changes it, so every method reads it with the interpreter lock held.

#include "geo_core/coordinate_matrix.hpp"
#include "geo_core/panel_index.hpp"
#include "geo_core/time_index.hpp"
#include "py/geo/contracts.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"

namespace ferrolinde::py {

namespace geo_contracts {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// `len`, `to_json` and `from_json` read alike on every record; one instantiation per class.
template <class Record>
Owned record_len(const Record& record) {
    // size() is cast to a 64-bit unsigned integer so every record class yields a Python int
    // through the same conversion.
    return kit::to_py(static_cast<std::uint64_t>(record.size()));
}

template <class Record>
Owned record_to_json(const Record& record) {
    return kit::to_py(record.to_json());
}

template <class Record>
Owned record_from_json(Call& call) {
    const auto value = call.get("value", kit::to_str);
    // The parsed record is wrapped in a new Python object of the class registered for Record.
    return kit::wrap(Record::from_json(value));
}

// Constructor of TimeIndex: frequency and timezone may be None, and the three values are moved
// into TimeIndex::create.
geo_core::TimeIndex make_time_index(Call& call) {
    auto timestamps = call.get("timestamps", kit::to_str_list);
    auto frequency = call.get("frequency", kit::to_optional_str);
    auto timezone = call.get("timezone", kit::to_optional_str);
    return geo_core::TimeIndex::create(std::move(timestamps), std::move(frequency), std::move(timezone));
}

// The only TimeIndex-specific method: the stored timestamps converted to Python.
Owned time_index_timestamps(const geo_core::TimeIndex& index) { return kit::to_py(index.timestamps()); }

// The record of a TimeIndex object, copied.
geo_core::TimeIndex copy_time_index(Borrowed object) { return *kit::shared<geo_core::TimeIndex>(object); }

geo_core::PanelIndex make_panel_index(Call& call) {
    auto entity_ids = call.get("entity_ids", kit::to_str_list);
    // time may be None; otherwise the TimeIndex object's record is copied, so the new PanelIndex
    // does not share it with the Python object.
    auto time = call.get("time", kit::optional(copy_time_index));
    return geo_core::PanelIndex::create(std::move(entity_ids), std::move(time));
}

geo_core::CoordinateMatrix make_coordinate_matrix(Call& call) {
    // x and y are separate coordinate lists; crs and id_col may be None.
    auto x = call.get("x", kit::to_f64_list);
    auto y = call.get("y", kit::to_f64_list);
    auto crs = call.get("crs", kit::to_optional_str);
    auto id_col = call.get("id_col", kit::to_optional_str);
    // All four values are moved into CoordinateMatrix::create, which builds the stored record.
    return geo_core::CoordinateMatrix::create(std::move(x), std::move(y), std::move(crs), std::move(id_col));
}

}  // namespace

void register_index_classes(kit::ModuleBuilder& module) {
    using geo_core::CoordinateMatrix;
    using geo_core::PanelIndex;
    using geo_core::TimeIndex;
    // Each class gets a constructor, len, to_json and a static from_json; only TimeIndex adds
    // timestamps.
    module.add_class(kit::ClassBuilder<CoordinateMatrix>("CoordinateMatrix")
                         .constructor<make_coordinate_matrix>()
                         .method<record_len<CoordinateMatrix>>("len")
                         .method<record_to_json<CoordinateMatrix>>("to_json")
                         .static_method<record_from_json<CoordinateMatrix>>("from_json", "value"));
    module.add_class(kit::ClassBuilder<TimeIndex>("TimeIndex")
                         .constructor<make_time_index>()
                         .method<record_len<TimeIndex>>("len")
                         .method<time_index_timestamps>("timestamps")
                         .method<record_to_json<TimeIndex>>("to_json")
                         .static_method<record_from_json<TimeIndex>>("from_json", "value"));
    module.add_class(kit::ClassBuilder<PanelIndex>("PanelIndex")
                         .constructor<make_panel_index>()
                         .method<record_len<PanelIndex>>("len")
                         .method<record_to_json<PanelIndex>>("to_json")
                         .static_method<record_from_json<PanelIndex>>("from_json", "value"));
}

}  // namespace geo_contracts

// Registers the whole contract family: the three index classes, the weights class, the manifest
// class and the split functions.
void register_geo_core(kit::ModuleBuilder& module) {
    geo_contracts::register_index_classes(module);
    geo_contracts::register_weights_class(module);
    geo_contracts::register_manifest_class(module);
    geo_contracts::register_split_functions(module);
}

}  // namespace ferrolinde::py
