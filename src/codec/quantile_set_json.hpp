#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/tree/model.hpp"
#include "json/json.hpp"
#include "codec/model_json.hpp"

namespace ferrolinde::codec {

// The stored form of a quantile regressor set: one boosted regressor per quantile.
struct QuantileRegressorSetRecord {
    std::vector<double> quantiles;
    std::vector<core::Model> models;
    std::optional<accelerator::BackendSelection> backend;

    friend bool operator==(const QuantileRegressorSetRecord&, const QuantileRegressorSetRecord&) = default;
};

}  // namespace ferrolinde::codec

namespace ferrolinde::json {

template <>
struct Codec<codec::QuantileRegressorSetRecord> {
    using Q = codec::QuantileRegressorSetRecord;
    static constexpr auto record =
        json::record<Q>("QuantileRegressorSet", field("quantiles", &Q::quantiles), field("models", &Q::models),
                        field("backend", &Q::backend).defaulted().omit_when_empty());
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// The compact text of `QuantileRegressorSet.dumps` (no backend key when the set holds none).
std::string quantile_set_to_json_text(const QuantileRegressorSetRecord& set);

// The whole `payload` of `QuantileRegressorSet.loads`. Reading errors are json::JsonError, whose
// `what()` is the message the binding raises; every model is then checked as a loaded model file
// is (CoreError::Serialization), and the quantiles must number as the models.
QuantileRegressorSetRecord read_quantile_set_text(std::string_view payload);

}  // namespace ferrolinde::codec
