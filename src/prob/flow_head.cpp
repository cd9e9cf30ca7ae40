#include "prob/flow_head.hpp"

#include <cmath>
#include <string>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "json/json.hpp"
#include "prob/prob_error.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob {

namespace {

// A float that must be a number: the head's writer puts null in place of a non-finite value, and
// such an artifact is refused rather than read back with NaN.
struct StrictF64 {
    using value_type = double;
    static void write(json::Writer& writer, double value) { writer.f64(value); }
    static double read(json::Reader& reader) {
        if (reader.take_null()) throw reader.error_here(json::invalid_type_error("null", "f64").detail());
        return reader.read_f64();
    }
};

// The selection record inside the artifact, {"requested", "selected", "available"}.
struct SelectionKind {
    using B = accelerator::BackendSelection;
    using value_type = B;
    static constexpr auto record =
        json::record<B>("BackendSelection", json::field("requested", &B::requested),
                        json::field("selected", &B::selected), json::field("available", &B::available));
    using Order = std::make_index_sequence<3>;

    static void write(json::Writer& writer, const B& value) { json::detail::write_record(writer, value, record, Order{}); }
    static B read(json::Reader& reader) { return json::detail::read_record<B>(reader, record, Order{}); }
};

}  // namespace

}  // namespace ferrolinde::prob

namespace ferrolinde::json {

template <>
struct Codec<prob::ConditionalFlowDistributionHead> {
    using H = prob::ConditionalFlowDistributionHead;
    using Floats = List<prob::StrictF64>;
    static constexpr auto record = json::record<H>(
        "ConditionalFlowDistributionHead", field<Floats>("quantiles", &H::quantiles),
        field<Usize>("sample_count", &H::sample_count), field<Floats>("location_weights", &H::location_weights),
        field<Floats>("scale_weights", &H::scale_weights), field<prob::StrictF64>("residual_scale", &H::residual_scale),
        field("metadata", &H::metadata),
        field<prob::SelectionKind>("backend", &H::backend).defaulted(&prob::cpu_backend_selection));
};

}  // namespace ferrolinde::json

namespace ferrolinde::prob {

std::string write_flow_head_artifact(const ConditionalFlowDistributionHead& head) { return json::to_text(head); }

ConditionalFlowDistributionHead read_flow_head_artifact(std::string_view text) {
    ConditionalFlowDistributionHead head =
        carrying_lower_errors([&] { return json::from_text<ConditionalFlowDistributionHead>(text); });
    // The reader takes every shape a text can hold; the values prediction computes with must also
    // be in the range a fit gives them, or every sample, quantile and likelihood would come out
    // NaN or infinite. Levels 0 and 1 stay readable: they give the clamped quantile scores.
    for (const double level : head.quantiles) {
        if (!(level >= 0.0 && level <= 1.0)) throw_invalid_input(std::string(kFlowLevelsOutOfRange));
    }
    if (!(std::isfinite(head.residual_scale) && head.residual_scale >= kMinResidualScale)) {
        throw_invalid_input(std::string(kFlowResidualScaleOutOfRange));
    }
    return head;
}

accelerator::BackendSelection cpu_backend_selection() {
    try {
        return accelerator::resolve_backend_selection("cpu");
    } catch (const accelerator::AcceleratorError&) {
        FL_ENSURE(false, "CPU backend is always available");
        throw;
    }
}

std::vector<double> linear_scores(std::span<const std::vector<double>> rows, std::span<const double> weights,
                                  const accelerator::BackendSelection& selection) {
    if (weights.empty()) throw_invalid_input("linear weights must be non-empty");
    const std::size_t width = weights.size() - 1;
    for (const std::vector<double>& row : rows) {
        if (row.size() != width) throw_invalid_input("feature width must match fitted flow artifact");
    }
    const bool accelerated =
        selection.selected != "cpu" && saturating_product(rows.size(), width) >= kMinimumAcceleratedSize;
    const accelerator::BackendSelection chosen = accelerated ? selection : cpu_backend_selection();
    const std::vector<double> means(width, 0.0);
    const std::vector<double> intercepts(rows.size(), weights[0]);
    return carrying_lower_errors([&] {
        return accelerator::dispatch_affine_scores(chosen, rows, means, weights.subspan(1), intercepts);
    });
}

}  // namespace ferrolinde::prob
