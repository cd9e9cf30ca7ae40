// The H3 and S2 cell helpers: id texts to integers, resolution and level checks, scaffold parents
// and sorted, duplicate-free sparse rows of cell ids. The list functions release the interpreter
// lock around their rule; the others keep it.

#include <cstdint>

#include "core/geo/cell_ids.hpp"
#include "core/geo/sparse_cell_rows.hpp"
#include "py/geo/features.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::geo_features {

namespace {

namespace cells = core::geo;
using kit::Borrowed;
using kit::Call;
using kit::Owned;

// A resolution or level: an integer from 0 to 255.
std::uint8_t to_byte(Borrowed object) { return kit::to_integer<std::uint8_t>(object); }

// List converters for the parent levels and cell ids: each element goes through the item
// converter, and a list of id lists becomes one vector per inner list.
std::vector<std::uint8_t> to_bytes(Borrowed object) { return kit::list_of(to_byte)(object); }
std::vector<std::uint64_t> to_ids(Borrowed object) { return kit::list_of(kit::to_u64)(object); }
std::vector<std::vector<std::uint64_t>> to_id_rows(Borrowed object) { return kit::list_of(to_ids)(object); }

Owned h3_normalize_id_text(Call& call) {
    // Cell-helper arguments are fetched by keyword name, matching the names given at registration.
    const auto value = call.get("value", kit::to_str);
    return kit::to_py(cells::parse_h3_id_text(value));
}

Owned s2_normalize_id_text(Call& call) {
    const auto value = call.get("value", kit::to_str);
    return kit::to_py(cells::parse_s2_id_text(value));
}

// Negative values are compared as unsigned, so they fail the range check like large ones.
Owned h3_normalize_resolution_value(Call& call) {
    const auto value = call.get("value", kit::to_i64);
    const auto field_name = call.get("field_name", kit::to_str);
    // The check's result is discarded; field_name is only passed through to it, and the function
    // returns the original signed value once the check has passed.
    cells::normalize_h3_resolution(static_cast<std::uint64_t>(value), field_name);
    return kit::to_py(value);
}

Owned s2_normalize_level_value(Call& call) {
    const auto value = call.get("value", kit::to_i64);
    const auto field_name = call.get("field_name", kit::to_str);
    // Same contract for S2 levels: a value that passes is returned as given, so 12 comes back as
    // 12.
    cells::normalize_s2_level(static_cast<std::uint64_t>(value), field_name);
    return kit::to_py(value);
}

Owned h3_validate_parent_resolutions_value(Call& call) {
    const auto resolution = call.get("resolution", to_byte);
    const auto parents = call.get("parent_resolutions", to_bytes);
    // One validator serves both grids, with GridKind choosing the H3 or S2 rule; it runs over the
    // whole parent list without the lock.
    kit::without_gil([&] { cells::validate_parent_levels(resolution, parents, cells::GridKind::H3); });
    // A passing check returns None; the validator itself returns nothing, so a failure leaves
    // through an exception.
    return Owned::none();
}

Owned s2_validate_parent_levels_value(Call& call) {
    const auto level = call.get("level", to_byte);
    const auto parents = call.get("parent_levels", to_bytes);
    kit::without_gil([&] { cells::validate_parent_levels(level, parents, cells::GridKind::S2); });
    return Owned::none();
}

Owned h3_scaffold_parent_id_value(Call& call) {
    const auto cell = call.get("cell", kit::to_u64);
    const auto resolution = call.get("resolution", to_byte);
    const auto parent_resolution = call.get("parent_resolution", to_byte);
    // A single id and two levels: the scaffold parent is computed with the lock held, like the
    // other single-value helpers.
    return kit::to_py(cells::h3_scaffold_parent_id(cell, resolution, parent_resolution));
}

Owned h3_expand_sparse_set_value(Call& call) {
    const auto values = call.get("values", to_ids);
    const auto resolution = call.get("resolution", to_byte);
    const auto parents = call.get("parent_resolutions", to_bytes);
    // The expansion result is built without the lock and converted to Python once the lock is
    // back.
    return kit::to_py(kit::without_gil([&] { return cells::expand_h3_sparse_set(values, resolution, parents); }));
}

Owned geo_assemble_sparse_row_value(Call& call) {
    const auto child = call.get("child", kit::to_u64);
    const auto parents = call.get("parents", to_ids);
    // One child and its parents make a single row, assembled with the lock held; the column and
    // route forms below release it.
    return kit::to_py(cells::assemble_sparse_row(child, parents));
}

Owned geo_assemble_sparse_column_value(Call& call) {
    const auto children = call.get("children", to_ids);
    const auto parent_columns = call.get("parent_columns", to_id_rows);
    // parent_columns is a list of id lists, passed whole to the column assembler together with the
    // children.
    return kit::to_py(kit::without_gil([&] { return cells::assemble_sparse_column(children, parent_columns); }));
}

Owned geo_assemble_route_sparse_rows_value(Call& call) {
    const auto routes = call.get("route_cells", to_id_rows);
    // Each route is a list of cell ids; all routes go to the assembler in one call without the
    // lock.
    return kit::to_py(kit::without_gil([&] { return cells::assemble_route_sparse_rows(routes); }));
}

}  // namespace

// Registers every cell helper under its own name with the keyword names its entry reads; none of
// them has a default.
void register_cell_functions(kit::ModuleBuilder& module) {
    module.function<h3_normalize_id_text>("h3_normalize_id_text", "value");
    module.function<s2_normalize_id_text>("s2_normalize_id_text", "value");
    module.function<h3_normalize_resolution_value>("h3_normalize_resolution_value", "value, field_name");
    module.function<s2_normalize_level_value>("s2_normalize_level_value", "value, field_name");
    module.function<h3_validate_parent_resolutions_value>("h3_validate_parent_resolutions_value",
                                                          "resolution, parent_resolutions");
    module.function<s2_validate_parent_levels_value>("s2_validate_parent_levels_value", "level, parent_levels");
    module.function<h3_scaffold_parent_id_value>("h3_scaffold_parent_id_value",
                                                 "cell, resolution, parent_resolution");
    module.function<h3_expand_sparse_set_value>("h3_expand_sparse_set_value",
                                                "values, resolution, parent_resolutions");
    module.function<geo_assemble_sparse_row_value>("geo_assemble_sparse_row_value", "child, parents");
    module.function<geo_assemble_sparse_column_value>("geo_assemble_sparse_column_value", "children, parent_columns");
    module.function<geo_assemble_route_sparse_rows_value>("geo_assemble_route_sparse_rows_value", "route_cells");
}

}  // namespace ferrolinde::py::geo_features
