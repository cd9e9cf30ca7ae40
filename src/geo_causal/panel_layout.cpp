/*
 * Indexes a validated panel into a PanelLayout of numbered units and times, per-unit row ranges
 * and numbered links. number_texts gives each distinct text its rank in ascending byte order.
 * lay_out then counts the rows of each unit, prefix-sums the counts into offsets and scatters row
 * numbers into unit-major order, copying each row's time and outcome alongside. Links are resolved
 * by binary search over the sorted unit ids, and the zeros and ones lists get one entry per row.
 */
#include "geo_causal/panel_layout.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/error.hpp"

namespace ferrolinde::geo_causal {

namespace {

// Numbers the distinct texts of `texts` by their ascending order and returns (sorted texts, the
// number of each input text).
std::pair<std::vector<std::string>, std::vector<std::size_t>> number_texts(std::span<const std::string_view> texts) {
    // Texts are first numbered in order of first appearance; the views point into the caller's
    // strings, which must outlive this call.
    std::unordered_map<std::string_view, std::size_t> first_seen;
    std::vector<std::string_view> distinct;
    std::vector<std::size_t> numbers(texts.size());
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const auto [place, inserted] = first_seen.try_emplace(texts[index], distinct.size());
        if (inserted) distinct.push_back(texts[index]);
        numbers[index] = place->second;
    }
    std::vector<std::size_t> order(distinct.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    // Distinct texts never tie, so the unstable sort still yields one order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distinct[a] < distinct[b]; });
    std::vector<std::size_t> rank(distinct.size());
    std::vector<std::string> sorted;
    sorted.reserve(distinct.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
        rank[order[position]] = position;
        sorted.emplace_back(distinct[order[position]]);
    }
    // Example: texts {"b","a","b"} are first numbered 0,1,0; order is {1,0}, so rank is {1,0} and
    // the numbers become 1,0,1 against sorted {"a","b"}.
    for (std::size_t& number : numbers) number = rank[number];
    return {std::move(sorted), std::move(numbers)};
}

}  // namespace

std::optional<std::size_t> PanelLayout::find_unit(std::string_view id) const {
    // Binary search relies on unit_ids being ascending, as number_texts leaves it.
    const auto place = std::lower_bound(unit_ids.begin(), unit_ids.end(), id,
                                        [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    if (place == unit_ids.end() || *place != id) return std::nullopt;
    return static_cast<std::size_t>(place - unit_ids.begin());
}

std::size_t PanelLayout::first_post_time(std::string_view intervention_time) const {
    const auto place =
        std::lower_bound(time_labels.begin(), time_labels.end(), intervention_time,
                         [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    // With labels {"2024-01","2024-02","2024-03"} and intervention "2024-02" this gives 1, so only
    // "2024-01" is pre; an intervention past every label gives the label count.
    return static_cast<std::size_t>(place - time_labels.begin());
}

PanelLayout lay_out(const GeoCausalPanel& panel) {
    const std::vector<GeoCausalRow>& rows = panel.rows();
    PanelLayout layout;
    std::vector<std::string_view> texts(rows.size());
    for (std::size_t row = 0; row < rows.size(); ++row) texts[row] = rows[row].unit_id;
    std::tie(layout.unit_ids, layout.row_unit) = number_texts(texts);
    for (std::size_t row = 0; row < rows.size(); ++row) texts[row] = rows[row].time;
    std::tie(layout.time_labels, layout.row_time) = number_texts(texts);

    const std::size_t units = layout.unit_ids.size();
    layout.outcomes.resize(rows.size());
    layout.unit_row_offsets.assign(units + 1, 0);
    layout.unit_treated.assign(units, 0);
    layout.unit_coordinates.assign(units, std::nullopt);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const GeoCausalRow& source = rows[row];
        const std::size_t unit = layout.row_unit[row];
        layout.outcomes[row] = source.outcome;
        // Counting into slot unit + 1 makes the prefix sum below leave each unit's start in its
        // own slot: row units 1,0,1 give counts {0,1,2} and offsets {0,1,3}.
        ++layout.unit_row_offsets[unit + 1];
        if (source.treated) layout.unit_treated[unit] = 1;
        // The first row with both coordinates finite wins; later rows never overwrite it.
        if (!layout.unit_coordinates[unit] && source.latitude && source.longitude &&
            std::isfinite(*source.latitude) && std::isfinite(*source.longitude)) {
            layout.unit_coordinates[unit] = std::array<double, 2>{*source.latitude, *source.longitude};
        }
    }
    for (std::size_t unit = 0; unit < units; ++unit) layout.unit_row_offsets[unit + 1] += layout.unit_row_offsets[unit];
    layout.unit_rows.resize(rows.size());
    // One write cursor per unit, starting at its offset; walking rows in order keeps each unit's
    // rows ascending, so the example gives unit_rows {1,0,2}.
    std::vector<std::size_t> cursor(layout.unit_row_offsets.begin(), layout.unit_row_offsets.end() - 1);
    for (std::size_t row = 0; row < rows.size(); ++row) layout.unit_rows[cursor[layout.row_unit[row]]++] = row;
    layout.unit_row_times.resize(rows.size());
    layout.unit_row_outcomes.resize(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        layout.unit_row_times[index] = layout.row_time[layout.unit_rows[index]];
        layout.unit_row_outcomes[index] = layout.outcomes[layout.unit_rows[index]];
    }

    layout.links.reserve(panel.weights().size());
    for (const GeoCausalWeight& link : panel.weights()) {
        const auto from = layout.find_unit(link.from_unit);
        const auto to = layout.find_unit(link.to_unit);
        // The constructor already rejected links to units without rows, so this only guards that
        // invariant.
        FL_ENSURE(from && to, "a panel link names a unit without rows");
        layout.links.push_back(LayoutLink{*from, *to, link.weight});
    }
    // No mean can cover more values than there are rows, so row-length operands are always long
    // enough.
    layout.zeros.assign(rows.size(), 0.0);
    layout.ones.assign(rows.size(), 1.0);
    return layout;
}

std::vector<char> unit_mask(const PanelLayout& layout, std::span<const std::size_t> units) {
    std::vector<char> mask(layout.unit_count(), 0);
    for (const std::size_t unit : units) mask[unit] = 1;
    return mask;
}

}  // namespace ferrolinde::geo_causal
