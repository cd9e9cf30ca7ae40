/*
 * Fixes the JSON key order of SyntheticDIDSummary as a codec record. synthetic_did_summary_json
 * renders it indented and turns any JSON failure into a GeoCausalError with the same message.
 */
#include "geo_causal/geo_causal_error.hpp"
#include "geo_causal/synthetic_did.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

// The report leads with the estimate and ends with the lists, unlike the record's own order.
template <>
struct Codec<geo_causal::SyntheticDIDSummary> {
    using S = geo_causal::SyntheticDIDSummary;
    // The field order here is the key order of the emitted object.
    static constexpr auto record = json::record<S>("SyntheticDIDSummary",
        json::field("effect", &S::effect),
        json::field("treated_post_mean", &S::treated_post_mean),
        json::field("synthetic_post_mean", &S::synthetic_post_mean),
        json::field("pre_treated_mean", &S::pre_treated_mean),
        json::field("pre_synthetic_mean", &S::pre_synthetic_mean),
        json::field("unit_weights", &S::unit_weights),
        json::field("time_weights", &S::time_weights),
        json::field("placebo_estimates", &S::placebo_estimates),
        json::field("assumptions", &S::assumptions),
        json::field("warnings", &S::warnings));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_causal {

std::string synthetic_did_summary_json(const SyntheticDIDSummary& summary) {
    try {
        return json::to_text(summary, json::Style::Indented);
    } catch (const json::JsonError& error) {
        throw GeoCausalError(error.message());
    }
}

}  // namespace ferrolinde::geo_causal
