/*
 * Holds the checks that both GraphSAGE encoder kinds share. They cover the feature-row count,
 * width and finiteness, and the finiteness of fitted weights and embeddings for plain and
 * relation-typed layers. The file also builds a zero loss curve behind the memory guard and maps
 * an artifact's version to its output activation. Every failure is raised as an invalid-argument
 * error.
 */
#include "neural/graphsage/encoder_training.hpp"

#include <algorithm>
#include <span>
#include <string>

#include <fmt/format.h>

#include "accelerator/checks.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

bool rows_are_finite(const FloatRowList& rows) {
    return std::all_of(rows.begin(), rows.end(),
                       [](const std::vector<float>& row) { return accelerator::all_finite(std::span<const float>(row)); });
}

bool values_are_finite(const std::vector<float>& values) {
    return accelerator::all_finite(std::span<const float>(values));
}

}  // namespace

// Widths are checked for every row before any finiteness test, so a row of the wrong size is
// reported by its index even when another row holds a NaN.
void check_feature_widths(const FloatRowList& rows, std::uint64_t input_dim) {
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].size() != input_dim) {
            throw_invalid_argument(fmt::format("row {} has width {}, expected {}", row, rows[row].size(), input_dim));
        }
    }
    if (!rows_are_finite(rows)) throw_invalid_argument("node_features must contain only finite values");
}

// A plain layer has a single neighbour weight list; the relation-typed overload below checks its
// rows of relation weights instead.
void check_fit_result(const std::vector<GraphSageLayer>& layers, const FloatRowList& embeddings) {
    const bool finite = std::all_of(layers.begin(), layers.end(), [](const GraphSageLayer& layer) {
        return values_are_finite(layer.self_weight) && values_are_finite(layer.neigh_weight) &&
               values_are_finite(layer.bias);
    });
    if (!finite || !rows_are_finite(embeddings)) throw_invalid_argument(std::string(kNonFiniteFit));
}

void check_fit_result(const std::vector<HeteroGraphSageLayer>& layers, const FloatRowList& embeddings) {
    const bool finite = std::all_of(layers.begin(), layers.end(), [](const HeteroGraphSageLayer& layer) {
        return values_are_finite(layer.self_weight) && rows_are_finite(layer.relation_weights) &&
               values_are_finite(layer.bias);
    });
    if (!finite || !rows_are_finite(embeddings)) throw_invalid_argument(std::string(kNonFiniteFit));
}

void check_feature_rows(const FloatRowList& rows, std::uint64_t node_count, std::uint64_t input_dim) {
    if (rows.size() != node_count) {
        throw_invalid_argument(fmt::format("expected {} rows of features, got {}", node_count, rows.size()));
    }
    check_feature_widths(rows, input_dim);
}

std::vector<float> zero_loss_curve(std::uint64_t epochs) {
    // The byte count goes through checked_bytes before the vector is built, so a huge epoch count
    // reaches the memory guard rather than going straight to the allocation.
    ensure_fits_in_memory(fmt::format("a loss curve of {} epochs", epochs), checked_bytes(epochs, sizeof(float)));
    return std::vector<float>(epochs, 0.0F);
}

// The type is tested before the version, so an artifact of a foreign type is reported as such
// whatever its version. An unknown version throws rather than falling back to either activation.
OutputActivation check_encoder_envelope(std::string_view artifact_type, std::uint32_t artifact_version) {
    if (artifact_type != kGraphSageEncoderArtifactType) {
        throw_invalid_argument(fmt::format("unsupported artifact type {}", artifact_type));
    }
    if (artifact_version == kGraphSageEncoderArtifactVersion) return OutputActivation::Linear;
    if (artifact_version == kGraphSageReluOutputArtifactVersion) return OutputActivation::Relu;
    throw_invalid_argument(fmt::format("unsupported artifact version {}", artifact_version));
}

std::uint32_t encoder_artifact_version(OutputActivation output) noexcept {
    return output == OutputActivation::Relu ? kGraphSageReluOutputArtifactVersion : kGraphSageEncoderArtifactVersion;
}

}  // namespace ferrolinde::neural
