/*
 * Scores point features by a weighted sum of their numeric properties, times the containing zone's
 * priority when enabled and an optional distance kernel from an origin, and returns a ranked JSON
 * document. `compute_weighted_overlay` parses both layers and finds each point's zone in parallel.
 * It then runs the option checks in a fixed order on the first point and computes adaptive
 * bandwidths when no fixed one is given. Finally it scores the points in parallel, then sorts and
 * ranks the rows with `overlay_row_precedes`. `weighted_overlay_text` wraps it with parsing of the
 * three payload texts and serialization of the result.
 */
#include "geo_core/weighted_overlay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_core/adaptive_bandwidth.hpp"
#include "geo_core/geo_core_error.hpp"
#include "geo_core/half_even_rounding.hpp"
#include "geo_core/haversine.hpp"
#include "geo_core/overlay_inputs.hpp"
#include "geo_core/zone_containment.hpp"
#include "json/json.hpp"

namespace ferrolinde::geo_core {

namespace {

using Object = json::Value::Object;
// Grain handed to `base::parallel_for` in both per-point passes.
constexpr std::size_t kPointGrain = 1024;

// Shortest round-trip digits in plain notation, no fraction when integral ("2", "0.5").
std::string plain_decimal(double value) {
    // Large enough for any double in fixed notation: the longest shortest-round-trip form, that of
    // the negative smallest subnormal, is under 330 characters, so the result's error code is not
    // consulted.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

enum class Kernel { Exponential, Gaussian, Bisquare };

std::optional<Kernel> parse_kernel(std::string_view text) {
    if (text == "exponential") return Kernel::Exponential;
    if (text == "gaussian") return Kernel::Gaussian;
    if (text == "bisquare") return Kernel::Bisquare;
    return std::nullopt;
}

// u is distance divided by bandwidth. At u = 0.5: exponential e^-0.5 ≈ 0.607, Gaussian e^-0.125 ≈
// 0.882, bisquare 0.75² = 0.5625; bisquare is exactly 0 from u = 1 on.
double kernel_value(Kernel kernel, double u) {
    switch (kernel) {
        case Kernel::Exponential: return std::exp(-u);
        case Kernel::Gaussian: return std::exp((u * -0.5) * u);
        case Kernel::Bisquare: return u < 1.0 ? (1.0 - u * u) * (1.0 - u * u) : 0.0;
    }
    // Reached only for a value outside the three enumerators.
    return 0.0;
}

// The weights in ascending key order, each a number ("weight {} must be numeric").
std::vector<std::pair<const std::string*, double>> numeric_weights(const Object& weights) {
    // The pairs point into the keys of `weights`, so they are valid only while that object lives;
    // the caller keeps it for the whole computation. A non-numeric weight throws before any later
    // key is examined.
    std::vector<std::pair<const std::string*, double>> numeric;
    for (const auto& [key, value] : weights) {
        if (!is_number(value)) throw_invalid_input(fmt::format("weight {} must be numeric", key));
        numeric.emplace_back(&key, number_value(value));
    }
    return numeric;
}

// A missing or non-numeric property, or no properties at all, contributes 0. Weights {a: 2, b:
// 0.5} on properties {a: 3, b: "x"} give 2·3 + 0.5·0 = 6.
double linear_score(const OverlayPoint& point, const std::vector<std::pair<const std::string*, double>>& weights) {
    double score = 0.0;
    for (const auto& [key, weight] : weights) {
        double value = 0.0;
        if (point.properties != nullptr) {
            const auto found = point.properties->find(*key);
            if (found != point.properties->end() && is_number(found->second)) value = number_value(found->second);
        }
        score += weight * value;
    }
    return score;
}

// Echoes the distance options whatever their effect; `enabled` reports whether the term was
// applied, and an absent bandwidth or origin is written as null.
json::Value distance_term(const OverlayOptions& options, bool enabled) {
    Object term;
    term.emplace("bandwidth_meters", options.bandwidth_meters ? json::Value(*options.bandwidth_meters) : json::Value());
    term.emplace("distance_alpha", options.distance_alpha);
    term.emplace("enabled", enabled);
    term.emplace("kernel", options.kernel);
    term.emplace("source", options.origin ? json::Value("origin") : json::Value());
    return term;
}

// A non-finite score is written as null, and null counts as minus infinity.
double score_key(const json::Value& row) {
    const json::Value* score = row.find("boost_score");
    if (score == nullptr || !is_number(*score)) return -std::numeric_limits<double>::infinity();
    const double value = number_value(*score);
    return std::isfinite(value) ? value : -std::numeric_limits<double>::infinity();
}

// A missing or non-string id compares as the empty text, ahead of every real id among rows of
// equal score.
std::string_view id_key(const json::Value& row) {
    const json::Value* id = row.find("id");
    return id != nullptr && id->type() == json::Value::Type::String ? std::string_view(id->as_string())
                                                                     : std::string_view();
}

// Turns a parse failure into an invalid-input error naming the payload and carrying the parser's
// message.
json::Value parse_payload(std::string_view text, std::string_view name) {
    try {
        return json::parse(text);
    } catch (const json::JsonError& error) {
        throw_invalid_input(fmt::format("invalid {} payload: {}", name, error.message()));
    }
}

}  // namespace

// Higher score first, then ids in ascending byte order; rows with null scores come last. Scores 2,
// null, 2 with ids "b", "x", "a" order as a, b, x.
bool overlay_row_precedes(const json::Value& a, const json::Value& b) {
    const double score_a = score_key(a);
    const double score_b = score_key(b);
    if (score_a > score_b) return true;
    if (score_a < score_b) return false;
    return id_key(a) < id_key(b);
}

json::Value compute_weighted_overlay(const json::Value& points_document, const json::Value& zones_document,
                                     const json::Value& weights, const OverlayOptions& options) {
    const std::vector<OverlayPoint> points = parse_point_layer(points_document);
    const std::vector<OverlayZone> zones = parse_zone_layer(zones_document);
    // The layer parsers run first, so their errors take precedence over a non-object weights
    // value.
    if (weights.type() != json::Value::Type::Object) throw_invalid_input("weights must be a JSON object");

    std::vector<std::optional<std::size_t>> zone_of(points.size());
    // Each iteration writes only its own point's slot in `zone_of`, and interrupts are checked
    // once per point.
    base::parallel_for(points.size(), kPointGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t point = begin; point < end; ++point) {
            base::check_interrupt();
            zone_of[point] = containing_zone(zones, points[point].x, points[point].y);
        }
    });

    // The checks of the scoring step, in the order a point meets them; weights, bandwidth and
    // kernel are the same for every point, so the first point raises them if anything does.
    const bool spatial = options.origin.has_value() && options.distance_alpha != 0.0 && options.kernel != "none";
    std::vector<std::pair<const std::string*, double>> numeric;
    std::optional<Kernel> kernel;
    // With an empty point layer this loop never runs, so weights, bandwidth and kernel go
    // unchecked and `numeric` stays empty.
    for (std::size_t point = 0; point < points.size(); ++point) {
        if (!zone_of[point]) {
            throw_invalid_input(fmt::format("point ({}, {}) does not belong to any zone", plain_decimal(points[point].x),
                                            plain_decimal(points[point].y)));
        }
        if (point != 0) continue;
        numeric = numeric_weights(weights.as_object());
        if (spatial) {
            // A NaN bandwidth also fails, since its comparison with 0 is false.
            if (options.bandwidth_meters && !(*options.bandwidth_meters > 0.0 && std::isfinite(*options.bandwidth_meters))) {
                throw_invalid_input("bandwidth_meters must be positive and finite");
            }
            kernel = parse_kernel(options.kernel);
            if (!kernel) throw_invalid_input(fmt::format("unknown kernel {}", options.kernel));
        }
    }

    std::vector<double> bandwidths;
    // One adaptive bandwidth per point, in point order, only when the distance term is on and no
    // fixed bandwidth was given; otherwise the vector stays empty and is never indexed.
    if (spatial && !options.bandwidth_meters && !points.empty()) {
        std::vector<Point> locations(points.size());
        for (std::size_t point = 0; point < points.size(); ++point) locations[point] = {points[point].x, points[point].y};
        bandwidths = adaptive_bandwidths(locations);
    }

    // Computed once from the requested places and reused by every rounding below.
    const double scale = decimal_scale(options.precision);
    std::vector<json::Value> rows(points.size());
    base::parallel_for(points.size(), kPointGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            const OverlayPoint& point = points[index];
            const OverlayZone& zone = zones[*zone_of[index]];
            const double linear = linear_score(point, numeric);
            const double priority = options.zone_priority_multiplier ? zone.priority : 1.0;
            double spatial_term = 0.0;
            if (spatial) {
                const double bandwidth = options.bandwidth_meters ? *options.bandwidth_meters : bandwidths[index];
                const Point& origin = *options.origin;
                // The origin and the point are both passed second coordinate first.
                const double distance = haversine_meters(origin[1], origin[0], point.y, point.x);
                // Example: alpha 0.5 with the exponential kernel at a distance equal to the
                // bandwidth gives e^-1 · 0.5 ≈ 0.184.
                spatial_term = kernel_value(*kernel, distance / bandwidth) * options.distance_alpha;
            }
            // Without the distance term this is linear times priority; with linear 6, priority 2
            // and spatial_term 0.25 it is 1.25 · 12 = 15.
            const double boost = (1.0 + spatial_term) * (linear * priority);
            Object row;
            // Only the rounded score is stored, so points whose scores round alike tie and are
            // then ordered by id.
            row.emplace("boost_score", round_to_places(boost, scale));
            if (options.include_debug) {
                Object debug;
                // Each part is rounded on its own, so their product can differ from the rounded
                // boost_score.
                debug.emplace("linear", round_to_places(linear, scale));
                debug.emplace("priority", round_to_places(priority, scale));
                debug.emplace("spatial_term", round_to_places(spatial_term, scale));
                row.emplace("debug", std::move(debug));
            }
            row.emplace("id", point.id);
            row.emplace("zone_id", zone.id);
            rows[index] = std::move(row);
        }
    });
    // Sorting after the parallel pass fixes the order regardless of the chunking; stability keeps
    // point order among rows with equal score and id.
    std::stable_sort(rows.begin(), rows.end(), overlay_row_precedes);
    // Ranks start at 1 and follow the sorted order, so tied rows still get distinct ranks.
    for (std::size_t rank = 0; rank < rows.size(); ++rank) rows[rank].as_object().emplace("rank", rank + 1);

    Object config;
    config.emplace("algorithm", "weighted_overlay");
    // Written whenever any distance option differs from its off value, even when the term was not
    // applied, such as an alpha without an origin.
    if (options.origin || options.distance_alpha != 0.0 || options.kernel != "none") {
        config.emplace("distance_term", distance_term(options, spatial));
    }
    Object rounding;
    rounding.emplace("mode", "half_even");
    rounding.emplace("places", options.precision);
    config.emplace("rounding", std::move(rounding));
    // The weights are echoed as given, not as the numeric list used for scoring.
    config.emplace("weights", weights);
    config.emplace("zone_priority_multiplier", options.zone_priority_multiplier);

    Object document;
    document.emplace("config", std::move(config));
    document.emplace("features", json::Value::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())));
    document.emplace("scenario", fmt::format("{}_x_{}", layer_name(points_document, "points"),
                                             layer_name(zones_document, "zones")));
    document.emplace("schema_version", 1);
    return document;
}

std::string weighted_overlay_text(std::string_view points, std::string_view zones, std::string_view weights,
                                  const OverlayOptions& options) {
    // Parsed in the order points, zones, weights, so the error names the first malformed payload.
    const json::Value points_document = parse_payload(points, "points");
    const json::Value zones_document = parse_payload(zones, "zones");
    const json::Value weights_document = parse_payload(weights, "weights");
    const json::Value document = compute_weighted_overlay(points_document, zones_document, weights_document, options);
    try {
        return json::to_text<json::Value, json::ValueKind>(document);
    } catch (const json::JsonError& error) {
        // A serialization failure is reported as invalid input with the writer's message.
        throw_invalid_input(fmt::format("failed to serialize overlay result: {}", error.message()));
    }
}

}  // namespace ferrolinde::geo_core
