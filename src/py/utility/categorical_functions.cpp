// Categorical encoding and feature-schema validation without a boosted model. These run with the
// interpreter lock held throughout: they are light table work, and the texts they read are
// borrowed from Python.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/data/categorical.hpp"
#include "core/data/feature_schema.hpp"
#include "core/data/matrix.hpp"
#include "json/error.hpp"
#include "codec/categorical_encoder_json.hpp"
#include "codec/feature_schema_json.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/error_mappers.hpp"
#include "py/utility/family.hpp"

namespace ferrolinde::py::utility_family {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// Passed as the third argument when validate_feature_schema_json is registered.
constexpr std::string_view kValidateFeatureSchemaDoc =
    "Validate a serialized feature schema against the core library's schema contract.\n"
    "\n"
    "Python wrappers normalise friendlier schema declarations, but the final payload is always\n"
    "validated here before it reaches dataset or model code.\n"
    "\n"
    "This keeps custom Python schema providers from bypassing the duplicate-name, length and\n"
    "periodic-field checks of the core library.";

// Accepts a list whose items are each a list of strings: one inner list per row.
std::vector<std::vector<std::string>> to_text_rows(Borrowed object) { return kit::list_of(kit::to_str_list)(object); }

// The reader's message (with its line and column) behind the prefix of the argument it read.
kit::PyException schema_argument_error(const json::JsonError& error) {
    return kit::PyException(PyExc_ValueError, fmt::format("invalid feature_schema: {}", error.what()));
}
// Used for the payload of validate_feature_schema_json. Its prefix adds "JSON" to tell it apart
// from the feature_schema_json argument of the fit entry.
kit::PyException schema_payload_error(const json::JsonError& error) {
    return kit::PyException(PyExc_ValueError, fmt::format("invalid feature_schema JSON: {}", error.what()));
}
kit::PyException encoder_argument_error(const json::JsonError& error) {
    return kit::PyException(PyExc_ValueError, fmt::format("invalid categorical encoder: {}", error.what()));
}
// The reader also refuses an artifact of another kind or version; that is a fault of the argument
// too, not of the rows.
kit::PyException encoder_artifact_error(const core::CoreError& error) {
    return kit::PyException(PyExc_ValueError, fmt::format("invalid categorical encoder: {}", error.detail()));
}

// One list of floats per matrix row.
Owned matrix_rows(const core::FeatureMatrix& matrix) {
    // The list is created at full length. PyList_SET_ITEM then fills each slot and takes over the
    // reference that release hands it.
    Owned rows = kit::check(PyList_New(static_cast<Py_ssize_t>(matrix.rows())));
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
        const auto values = matrix.row(row);
        Owned list = kit::to_py(std::vector<double>(values.begin(), values.end()));
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(row), list.release());
    }
    return rows;
}

Owned categorical_fit_transform(Call& call) {
    // Arguments are read by position, matching the order of the registered signature.
    const auto rows = call.get(0, to_text_rows);
    const auto targets = call.get(1, kit::to_f64_list);
    const auto schema_text = call.get(2, kit::to_optional_str);
    const auto sample_weight = call.get(3, kit::optional(kit::to_f64_list));
    const auto threshold = call.get(4, kit::to_u64);
    const auto smoothing = call.get(5, kit::to_f64);
    std::optional<core::FeatureSchema> schema;
    if (schema_text) {
        // A schema text that does not parse becomes a ValueError with the "invalid feature_schema"
        // prefix. With None the schema stays empty.
        schema = kit::with_error_mapper<json::JsonError, schema_argument_error>(
            [&] { return codec::read_feature_schema_text(*schema_text); });
    }
    std::optional<std::span<const double>> weights;
    // The span only views sample_weight, which stays alive until fit_transform returns.
    if (sample_weight) weights = std::span<const double>(*sample_weight);
    // Smoothing comes before the weights here and the threshold comes last, unlike the Python
    // signature, where low_cardinality_threshold comes before smoothing.
    const auto fitted = core::CategoricalEncoder::fit_transform(rows, targets, schema, smoothing, weights, threshold);
    Owned encoded = matrix_rows(fitted.matrix);
    // The fitted encoder goes back as a JSON string beside the encoded rows. That string is the
    // encoder_json that categorical_transform reads.
    Owned encoder = kit::to_py(codec::categorical_encoder_to_json_string(fitted.encoder));
    return kit::to_py_tuple(std::move(encoded), std::move(encoder));
}

Owned categorical_transform(Call& call) {
    const auto rows = call.get(0, to_text_rows);
    const auto encoder_text = call.get(1, kit::to_str);
    // The inner mapper handles JSON parse errors and the outer one handles core errors such as an
    // artifact of another kind or version. Errors from transform itself are outside both mappers.
    const core::CategoricalEncoder encoder = kit::with_error_mapper<core::CoreError, encoder_artifact_error>([&] {
        return kit::with_error_mapper<json::JsonError, encoder_argument_error>(
            [&] { return codec::read_categorical_encoder_text(encoder_text); });
    });
    return matrix_rows(encoder.transform(rows));
}

Owned validate_feature_schema_json(Call& call) {
    const auto payload = call.get(0, kit::to_str);
    const core::FeatureSchema schema = kit::with_error_mapper<json::JsonError, schema_payload_error>(
        [&] { return codec::read_feature_schema_text(payload); });
    // Parse errors carry the payload prefix. A schema that parses but breaks the contract fails in
    // validate() without that prefix.
    schema.validate();
    return Owned::none();
}

}  // namespace

void register_categorical_functions(kit::ModuleBuilder& module) {
    module.function<categorical_fit_transform>("categorical_fit_transform",
        "rows, targets, feature_schema_json=None, sample_weight=None, low_cardinality_threshold=16, smoothing=10.0");
    module.function<categorical_transform>("categorical_transform", "rows, encoder_json");
    module.function<validate_feature_schema_json>("validate_feature_schema_json", "payload", kValidateFeatureSchemaDoc);
}

}  // namespace ferrolinde::py::utility_family
