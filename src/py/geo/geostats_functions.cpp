// The geostatistics functions: the empirical semivariogram, the deterministic neighbour search, the
// directional lane distances and the weighted least-squares variogram fit. Each converts its
// arguments in parameter order, runs the library call with the interpreter lock released and
// builds its result.

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "geostats/deterministic_neighbors.hpp"
#include "geostats/lane_distance.hpp"
#include "geostats/variogram.hpp"
#include "geostats/variogram_json.hpp"
#include "json/json.hpp"
#include "py/geo/geostats.hpp"
#include "py/kit/arrays.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::geostats_bindings {

// Only the rank-2 float64 conversion happens here; the array comes back as a view, and
// points_from_array turns it into points.
kit::ArrayView coordinate_array(kit::Borrowed object) { return kit::f64_array_of_rank<2>(object); }

// Copies each (x, y) pair into a geostats::Point in row order, so point i is row i of the array;
// an array with no rows gives an empty vector.
std::vector<geostats::Point> points_from_array(const kit::ArrayView& array) {
    const auto pairs = kit::coordinate_pairs_from_array(array);
    std::vector<geostats::Point> points(pairs.size());
    for (std::size_t row = 0; row < pairs.size(); ++row) points[row] = geostats::Point{pairs[row].x, pairs[row].y};
    return points;
}

namespace {

using kit::Call;
using kit::Owned;

using BinDict = std::map<std::string, double>;

// pair_count arrives as a float: truncated toward zero, NaN and negative values giving 0 and
// values from 2^64 on the largest count (the conversion itself would be undefined there).
std::uint64_t saturated_count(double value) {
    // The negated comparison catches NaN as well as zero and negatives, because every comparison
    // with NaN is false; for example -3.5 and NaN both give 0.
    if (!(value > 0.0)) return 0;
    // The literal is 2^64 as a double, the first value a uint64_t cannot hold; below it the cast
    // truncates, so 7.9 gives 7.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// One bin dict, keys looked up in field order; the first missing key fails the whole list.
// Further keys are ignored, and the values' validity is the fit's to check.
geostats::VariogramBin variogram_bin_from_dict(const BinDict& row) {
    // fields is filled in the order of keys, so fields[4] is always pair_count and goes through
    // saturated_count.
    double fields[5];
    const char* const keys[] = {"lag_start", "lag_end", "lag_center", "semivariance", "pair_count"};
    for (std::size_t position = 0; position < 5; ++position) {
        const auto found = row.find(keys[position]);
        // The message names the first missing key in field order, for example "variogram bin
        // missing semivariance" for a dict that lacks both semivariance and pair_count.
        if (found == row.end()) kit::throw_value_error(std::string("variogram bin missing ") + keys[position]);
        fields[position] = found->second;
    }
    return geostats::VariogramBin{fields[0], fields[1], fields[2], fields[3], saturated_count(fields[4])};
}

Owned geostats_empirical_semivariogram_value(Call& call) {
    // Arguments are read one by one in parameter order, so with a bad coords and a bad bin_count
    // the coords error is the one raised.
    const auto coords = points_from_array(call.get("coords", coordinate_array));
    const auto values = kit::array1_f64(call.get("values", kit::f64_array), "values");
    const auto bin_count = call.get("bin_count", kit::to_usize);
    const auto max_distance = call.get("max_distance", kit::optional(kit::to_f64));
    const auto angle = call.get("anisotropy_angle_degrees", kit::to_f64);
    const auto scaling = call.get("anisotropy_scaling", kit::to_f64);
    const auto backend = call.get("backend", kit::to_optional_str);
    // Both the semivariogram and its JSON text are produced with the lock released; only the final
    // string conversion needs the interpreter.
    auto text = kit::without_gil([&] {
        const auto bins = geostats::empirical_semivariogram(coords, values, bin_count, max_distance, angle, scaling,
                                                            backend);
        return json::to_text(bins);
    });
    return kit::to_py(text);
}

Owned geostats_deterministic_neighbors_value(Call& call) {
    const auto coords = points_from_array(call.get("coords", coordinate_array));
    const auto targets = points_from_array(call.get("targets", coordinate_array));
    const auto k = call.get("k", kit::to_usize);
    const auto backend = call.get("backend", kit::to_optional_str);
    const auto neighbors =
        kit::without_gil([&] { return geostats::deterministic_neighbors(coords, targets, k, backend); });
    // One inner list per target, in target order, each holding that target's neighbour indices.
    Owned result = kit::check(PyList_New(static_cast<Py_ssize_t>(neighbors.size())));
    for (std::size_t target = 0; target < neighbors.size(); ++target) {
        // The indices are copied into uint64_t values so each list converts to Python ints.
        std::vector<std::uint64_t> indices(neighbors[target].begin(), neighbors[target].end());
        // PyList_SET_ITEM takes over the reference handed out by release, which fills the new list
        // without incrementing counts.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(target), kit::to_py(indices).release());
    }
    return result;
}

Owned geostats_directional_lane_distance_matrix_value(Call& call) {
    const kit::ArrayView lanes_array = call.get("lanes", kit::f64_array_of_rank<2>);
    const auto mode_text = call.get("mode", kit::to_str);
    const auto origin_weight = call.get("origin_weight", kit::to_f64);
    const auto destination_weight = call.get("destination_weight", kit::to_f64);
    // The width is checked after all four arguments are read, so a mode of the wrong type is
    // reported before a wrong lane width.
    if (lanes_array.shape()[1] != 4) {
        kit::throw_value_error("directed lanes must have shape (n, 4): [O_LAT, O_LNG, D_LAT, D_LNG]");
    }
    // The width is checked before contiguity, so a non-contiguous array with the wrong width
    // raises ValueError, not TypeError.
    if (!lanes_array.contiguous()) kit::throw_type_error(std::string(kit::kNotContiguous));
    const auto rows = kit::collect_lane_rows(kit::logical_f64(lanes_array), 4);
    const std::vector<geostats::Lane> lanes(rows.begin(), rows.end());
    // The mode name is parsed only after the lane array has passed its checks, so an unknown mode
    // is reported after any array error.
    const auto mode = geostats::parse_lane_distance_mode(mode_text);
    return kit::to_py(kit::without_gil([&] {
        return geostats::directional_lane_distance_matrix(lanes, mode, origin_weight, destination_weight);
    }));
}

Owned geostats_fit_variogram_wls_value(Call& call) {
    // Each bin arrives as a dict of string keys to floats, so every value in it, used or not, must
    // convert to a float.
    const auto dicts = call.get("bins", kit::list_of(kit::dict_of(kit::to_str, kit::to_f64)));
    const auto kernel_names = call.get("kernels", kit::to_str_list);
    const auto ranges = call.get("range_candidates", kit::to_f64_list);
    const auto sills = call.get("sill_candidates", kit::to_f64_list);
    const auto nuggets = call.get("nugget_candidates", kit::to_f64_list);
    const auto backend = call.get("backend", kit::to_optional_str);
    std::vector<geostats::VariogramBin> bins;
    bins.reserve(dicts.size());
    // Bins are built only after every argument is read, so a missing key is reported after any
    // argument conversion error.
    for (const BinDict& row : dicts) bins.push_back(variogram_bin_from_dict(row));
    std::vector<geostats::CovarianceKernel> kernels;
    // Kernel names are parsed with the lock held, before the fit starts; one unknown name stops
    // the call.
    for (const std::string& name : kernel_names) kernels.push_back(geostats::parse_covariance_kernel(name));
    const auto fit = kit::without_gil(
        [&] { return geostats::fit_variogram_wls(bins, kernels, ranges, sills, nuggets, backend); });
    // The fit is reported as a JSON object with the chosen kernel name, its nugget, range and
    // sill, and the weighted sum of squared errors.
    json::Value::Object result;
    result.emplace("kernel", std::string(geostats::covariance_kernel_name(fit.kernel)));
    result.emplace("nugget", fit.nugget);
    result.emplace("range", fit.range);
    result.emplace("sill", fit.sill);
    result.emplace("weighted_sse", fit.weighted_sse);
    return kit::to_py(json::to_text<json::Value, json::ValueKind>(json::Value(std::move(result))));
}

}  // namespace

// Each signature string gives the parameter names and defaults that the call reads; for example,
// bin_count defaults to 12 here.
void register_geostats_functions(kit::ModuleBuilder& module) {
    module.function<geostats_empirical_semivariogram_value>(
        "geostats_empirical_semivariogram_value",
        "coords, values, bin_count=12, max_distance=None, anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, "
        "backend=None");
    module.function<geostats_deterministic_neighbors_value>("geostats_deterministic_neighbors_value",
                                                            "coords, targets, k, backend=None");
    module.function<geostats_directional_lane_distance_matrix_value>(
        "geostats_directional_lane_distance_matrix_value",
        R"(lanes, mode="forward", origin_weight=1.0, destination_weight=1.0)");
    module.function<geostats_fit_variogram_wls_value>(
        "geostats_fit_variogram_wls_value",
        "bins, kernels, range_candidates, sill_candidates, nugget_candidates, backend=None");
}

}  // namespace ferrolinde::py::geostats_bindings
