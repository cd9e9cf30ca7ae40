#include "neural/graphsage/encoder_training.hpp"

#include <fmt/format.h>

#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

void check_feature_widths(const FloatRowList& rows, std::uint64_t input_dim) {
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].size() != input_dim) {
            throw_invalid_argument(fmt::format("row {} has width {}, expected {}", row, rows[row].size(), input_dim));
        }
    }
}

void check_feature_rows(const FloatRowList& rows, std::uint64_t node_count, std::uint64_t input_dim) {
    if (rows.size() != node_count) {
        throw_invalid_argument(fmt::format("expected {} rows of features, got {}", node_count, rows.size()));
    }
    check_feature_widths(rows, input_dim);
}

std::vector<float> zero_loss_curve(std::uint64_t epochs) {
    ensure_fits_in_memory(fmt::format("a loss curve of {} epochs", epochs), checked_bytes(epochs, sizeof(float)));
    return std::vector<float>(epochs, 0.0F);
}

void check_encoder_envelope(std::string_view artifact_type, std::uint32_t artifact_version) {
    if (artifact_type != kGraphSageEncoderArtifactType) {
        throw_invalid_argument(fmt::format("unsupported artifact type {}", artifact_type));
    }
    if (artifact_version != kGraphSageEncoderArtifactVersion) {
        throw_invalid_argument(fmt::format("unsupported artifact version {}", artifact_version));
    }
}

}  // namespace ferrolinde::neural
