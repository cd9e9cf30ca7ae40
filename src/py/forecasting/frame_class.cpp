// ForecastFrame: every forecasting input enters the module through this class. The constructor
// converts the Python rows with the interpreter lock held and builds and validates the native
// frame without it; the methods are read-only views.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/forecasting/frame.hpp"
#include "json/json.hpp"
#include "py/forecasting/family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using RowTuple = std::tuple<std::string, std::string, double>;
using CovariateDict = std::map<std::string, double>;

// The converted constructor arguments, owned by the build section.
struct FrameInput {
    // Rows as (series_id, timestamp text, target) tuples. The timestamps stay text here and are
    // handed to the frame builders as strings.
    std::vector<RowTuple> rows;
    core::ForecastFrequency frequency;
    core::ForecastFrameMetadata metadata;
    // Per-row covariate dicts, parallel to rows when present; None and an empty list are different
    // cases in build_frame.
    std::optional<std::vector<CovariateDict>> row_covariates;
    // Weights are accepted only together with row_covariates; build_frame enforces this.
    std::optional<std::vector<double>> sample_weights;
    std::optional<std::string> sample_weight_col;
};

// The lock-free build: the covariate and weight pairing rules, then the frame builders.
core::ForecastFrame build_frame(FrameInput input) {
    // Reserved to the row count, since each path appends exactly one record per row.
    std::vector<core::ForecastRowRecord> records;
    records.reserve(input.rows.size());
    if (!input.row_covariates) {
        // Weights without covariates are refused before any record is built.
        if (input.sample_weights) core::throw_invalid_input("sample_weights require row_covariates");
        // The strings are moved out of the tuples, because input is owned by value and not read
        // again.
        for (auto& [series_id, timestamp, target] : input.rows) {
            records.push_back(core::ForecastRowRecord{std::move(series_id), std::move(timestamp), target, {}});
        }
        return core::ForecastFrame::from_row_records(std::move(records), input.frequency, std::move(input.metadata));
    }
    // The lengths must agree exactly, e.g. 3 rows with 2 covariate dicts fail here before any
    // record is built.
    if (input.row_covariates->size() != input.rows.size()) {
        core::throw_invalid_input("row_covariates length must match rows length");
    }
    for (std::size_t index = 0; index < input.rows.size(); ++index) {
        auto& [series_id, timestamp, target] = input.rows[index];
        CovariateDict& dict = (*input.row_covariates)[index];
        records.push_back(core::ForecastRowRecord{std::move(series_id), std::move(timestamp), target,
                                                  core::Covariates(dict.begin(), dict.end())});
    }
    // Covariates without weights go through the same from_row_records path; only weights switch to
    // with_sample_weights, which also gets sample_weight_col.
    if (!input.sample_weights) {
        return core::ForecastFrame::from_row_records(std::move(records), input.frequency, std::move(input.metadata));
    }
    return core::ForecastFrame::with_sample_weights(std::move(records), std::move(*input.sample_weights),
                                                    std::move(input.sample_weight_col), input.frequency,
                                                    std::move(input.metadata));
}

core::ForecastFrame make_frame(kit::Call& call) {
    FrameInput input;
    // Arguments are read in signature order with the lock held, so a conversion error stops before
    // later arguments are looked at.
    input.rows = call.get("rows", kit::list_of(rows::tuple_of(kit::to_str, kit::to_str, kit::to_f64)));
    const std::string frequency = call.get("frequency", kit::to_str);
    core::ForecastFrameMetadata& metadata = input.metadata;
    metadata.timestamp_col = call.get("timestamp_col", kit::to_optional_str);
    metadata.target_col = call.get("target_col", kit::to_optional_str);
    metadata.series_id_col = call.get("series_id_col", kit::to_optional_str);
    const auto name_list = kit::optional(kit::to_str_list);
    // Covariate name lists given as None become empty lists, so the metadata always holds a list.
    metadata.static_covariates = call.get("static_covariates", name_list).value_or(std::vector<std::string>{});
    metadata.known_future_covariates = call.get("known_future_covariates", name_list).value_or(std::vector<std::string>{});
    metadata.historical_covariates = call.get("historical_covariates", name_list).value_or(std::vector<std::string>{});
    input.row_covariates =
        call.get("row_covariates", kit::optional(kit::list_of(kit::dict_of(kit::to_str, kit::to_f64))));
    input.sample_weights = call.get("sample_weights", kit::optional(kit::to_f64_list));
    input.sample_weight_col = call.get("sample_weight_col", kit::to_optional_str);
    metadata.allow_irregular = call.get("allow_irregular", kit::to_bool);
    metadata.allow_missing_targets = call.get("allow_missing_targets", kit::to_bool);
    metadata.allow_missing_covariates = call.get("allow_missing_covariates", kit::to_bool);
    // The frequency is refused before any row is looked at.
    input.frequency = core::parse_forecast_frequency(frequency);
    // Every Python value has been converted by now, so the build owns only native values and runs
    // with the lock released.
    return kit::without_gil([&] { return build_frame(std::move(input)); });
}

kit::Owned row_count(const core::ForecastFrame& frame) {
    // The row count is widened to a 64-bit unsigned value before conversion.
    return kit::to_py(static_cast<std::uint64_t>(frame.rows().size()));
}

kit::Owned frequency(const core::ForecastFrame& frame) { return kit::to_py(core::frequency_name(frame.frequency())); }

kit::Owned series_ids(const core::ForecastFrame& frame) { return kit::to_py(frame.series_ids()); }

// The schema rows are written indented, unlike the compact forecast JSON.
kit::Owned metadata_json(const core::ForecastFrame& frame) {
    return kit::to_py(json::to_text(core::forecast_frame_schema_rows(frame), json::Style::Indented));
}

// Gives (series_id, timestamp, target) tuples, with the timestamp formatted to whole seconds.
kit::Owned rows(const core::ForecastFrame& frame) {
    const std::vector<core::ForecastRow>& all = frame.rows();
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(all.size())));
    for (std::size_t index = 0; index < all.size(); ++index) {
        const core::ForecastRow& row = all[index];
        kit::Owned item =
            kit::to_py_tuple(row.series_id, core::format_forecast_timestamp_seconds(row.timestamp), row.target);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}

// Each row gets its own new dict, empty when the row has no covariates, so the list lines up index
// for index with rows().
kit::Owned row_covariates(const core::ForecastFrame& frame) {
    const std::vector<core::ForecastRow>& all = frame.rows();
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(all.size())));
    for (std::size_t index = 0; index < all.size(); ++index) {
        kit::Owned dict = kit::check(PyDict_New());
        for (const auto& [name, value] : all[index].covariates) {
            kit::Owned key = kit::to_py(name);
            kit::Owned number = kit::to_py(value);
            // check_status turns a failed insertion into a thrown error; the dict stays owned here
            // until release hands it to its list slot.
            kit::check_status(PyDict_SetItem(dict.get(), key.get(), number.get()));
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), dict.release());
    }
    return list;
}

}  // namespace

// Only the constructor converts input; all six methods read the frame that was already built.
void register_frame_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<core::ForecastFrame>("ForecastFrame")
                         .constructor<make_frame>()
                         .method<row_count>("row_count")
                         .method<frequency>("frequency")
                         .method<series_ids>("series_ids")
                         .method<metadata_json>("metadata_json")
                         .method<rows>("rows")
                         .method<row_covariates>("row_covariates"));
}

}  // namespace ferrolinde::py::forecasting
