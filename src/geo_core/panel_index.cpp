/*
 * Builds and reads the row index of a panel. create and from_json both pass their fields through
 * validated, so no PanelIndex exists with no ids, an empty id, or a time length that differs from
 * the id count. to_json writes the stored fields unchanged.
 */
#include "geo_core/panel_index.hpp"

#include "geo_core/contract_json.hpp"

namespace ferrolinde::geo_core {

PanelIndex PanelIndex::create(std::vector<std::string> entity_ids, std::optional<TimeIndex> time) {
    return validated(Fields{std::move(entity_ids), std::move(time)});
}

PanelIndex PanelIndex::validated(Fields fields) {
    if (fields.entity_ids.empty()) throw_invalid_input("entity ids must be non-empty");
    for (const std::string& id : fields.entity_ids) {
        if (id.empty()) throw_invalid_input("entity ids must be non-empty");
    }
    // Every id is checked before the time length, so an empty id is reported even when the lengths
    // also differ.
    if (fields.time && fields.time->size() != fields.entity_ids.size()) {
        throw_invalid_input("time length must match entity ids");
    }
    return PanelIndex(std::move(fields));
}

PanelIndex PanelIndex::from_json(std::string_view text) { return validated(read_json<Fields>(text)); }

std::string PanelIndex::to_json() const { return write_json(fields_); }

}  // namespace ferrolinde::geo_core
