#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_core/time_index.hpp"

namespace ferrolinde::geo_core {

// The entity (series, place, unit) of every row of a panel, optionally with the time of every
// row. Entities may repeat and appear in any order.
class PanelIndex {
public:
    struct Fields {
        std::vector<std::string> entity_ids;
        std::optional<TimeIndex> time;

        bool operator==(const Fields&) const = default;
    };

    // Rules in order: "entity ids must be non-empty" (no id, or an id of zero length; blanks
    // pass), "time length must match entity ids".
    static PanelIndex create(std::vector<std::string> entity_ids, std::optional<TimeIndex> time = std::nullopt);

    // {"entity_ids":[...],"time":{...} or null}; reader failures are Serialization errors, then
    // the rules of `create` apply.
    static PanelIndex from_json(std::string_view text);
    std::string to_json() const;

    const std::vector<std::string>& entity_ids() const noexcept { return fields_.entity_ids; }
    const std::optional<TimeIndex>& time() const noexcept { return fields_.time; }
    std::size_t size() const noexcept { return fields_.entity_ids.size(); }
    const Fields& fields() const noexcept { return fields_; }

    bool operator==(const PanelIndex&) const = default;

private:
    explicit PanelIndex(Fields fields) : fields_(std::move(fields)) {}
    static PanelIndex validated(Fields fields);

    Fields fields_;
};

}  // namespace ferrolinde::geo_core
