// The long-term patch encoder and its masked-patch pretraining against torch, in f64:
// - the embedding and four torch.nn.TransformerEncoderLayer(d_model=H, nhead, dim_feedforward=4H,
//   dropout=0, relu, post-norm, eps 1e-5) with the same weights (lsttn_patch_encoder.json);
// - one pretraining step: the tape's loss and reverse sweep against torch autograd of the same
//   network (hashed dropout masks included), then the whole-vector update against
//   torch.optim.Adam with coupled weight decay from the same moments (lsttn_pretrain_step.json).
// The fixtures live in tests/fixtures/torch/ with the script that writes them.

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/patch_encoder.hpp"
#include "geo_st/lsttn/pretrain.hpp"
#include "torch_fixture.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
using ferrolinde::geo_st::ComputeBackendSelection;
using torch_fixture::Value;

// A fresh state of the fixture's dimensions whose listed blocks hold the fixture's grid; the
// layer-norm blocks (36 and 44) are shifted by one so their gains sit near one, as the generator does.
TrainableGraphTransformerState fixture_state(const Value& entry, std::span<const std::size_t> blocks) {
    // The nine dimensions below are read as counts from the fixture's dimensions object.
    const Value& dimensions = torch_fixture::at(entry, "dimensions");
    const auto field = [&](std::string_view key) { return torch_fixture::count(dimensions, key); };
    TrainableGraphTransformerState state = init_trainable_state(
        {field("nodes"), field("hidden"), field("attention_heads"), field("periodicity"), field("recent_window"),
         field("context_window"), field("horizons"), field("experts"), field("graph_order")});
    const std::uint64_t seed = torch_fixture::count(entry, "seed");
    const LsttnParameterLayout layout = state.layout();
    for (const std::size_t block : blocks) {
        const double shift = block == 36 || block == 44 ? 1.0 : 0.0;
        // layout[block] to layout[block + 1] is the block's half-open parameter range. The grid
        // index restarts at 0 in each block, so every value depends on the seed, the block and the
        // position within the block.
        for (std::uint64_t index = layout[block]; index < layout[block + 1]; ++index) {
            state.parameters[index] = torch_fixture::grid_value(seed, block, index - layout[block]) + shift;
        }
    }
    return state;
}

// Concatenates the rows in order, so a node's patch encodings compare as one vector.
std::vector<double> flattened(const MatrixRows& rows) {
    std::vector<double> out;
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// Each fixture is loaded once per process through a function-local static. Any name other than
// "encoder" selects the pretraining file.
const Value& cases(std::string_view file) {
    static const Value encoder = torch_fixture::load("lsttn_patch_encoder.json");
    static const Value pretrain = torch_fixture::load("lsttn_pretrain_step.json");
    return torch_fixture::at(file == "encoder" ? encoder : pretrain, "cases");
}

class LsttnPatchEncoderTorch : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LsttnPatchEncoderTorch, MatchesFourTorchEncoderLayers) {
    // Only these blocks receive fixture values; every other block keeps the value from
    // init_trainable_state.
    constexpr std::size_t kEncoderBlocks[] = {5, 6, 7, 32, 34, 35, 36, 37};
    const Value& entry = cases("encoder").as_array().at(GetParam());
    const TrainableGraphTransformerState state = fixture_state(entry, kEncoderBlocks);
    const LsttnParameterLayout layout = state.layout();
    const std::vector<std::vector<double>> rows = torch_fixture::rows(torch_fixture::at(entry, "rows"));
    const auto embedded = torch_fixture::cubes(torch_fixture::at(entry, "embedded"));
    const auto encoded = torch_fixture::cubes(torch_fixture::at(entry, "encoded"));
    const std::string name = torch_fixture::at(entry, "name").as_string();
    // There is one encoded entry per node.
    ASSERT_EQ(encoded.size(), state.nodes);
    for (std::size_t node = 0; node < encoded.size(); ++node) {
        for (std::size_t patch = 0; patch < embedded[node].size(); ++patch) {
            // Each patch embedding is checked at 1e-12 before encoding. The encoding after four
            // layers is then checked at the looser 1e-10.
            torch_fixture::expect_close(embed_patch(state, layout, rows, node, patch), embedded[node][patch], 1e-12,
                                        name + " embedding");
        }
        const MatrixRows actual = encode_node_patches(state, layout, rows, node, nullptr);
        ASSERT_EQ(actual.size(), encoded[node].size()) << name;
        torch_fixture::expect_close(flattened(actual), flattened(encoded[node]), 1e-10, name + " node encoding");
    }
    // The f32 result is indexed [patch][node].
    const LongTermStates narrowed = encode_frozen_patches(state, rows, nullptr);
    // The patch count is taken from node 0's encodings.
    ASSERT_EQ(narrowed.size(), encoded.at(0).size());
    for (std::size_t patch = 0; patch < narrowed.size(); ++patch) {
        for (std::size_t node = 0; node < encoded.size(); ++node) {
            const std::vector<float>& values = narrowed[patch][node];
            ASSERT_EQ(values.size(), state.hidden);
            for (std::size_t unit = 0; unit < values.size(); ++unit) {
                // The comparison is exact: each float must equal the f64 reference value rounded
                // to float.
                EXPECT_EQ(values[unit], static_cast<float>(encoded[node][patch][unit])) << name;
            }
        }
    }
}

// Three encoder cases, indices 0 to 2.
INSTANTIATE_TEST_SUITE_P(Cases, LsttnPatchEncoderTorch, ::testing::Range<std::size_t>(0, 3));

class LsttnPretrainStepTorch : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LsttnPretrainStepTorch, LossGradientAndAdamStepMatchTorch) {
    const Value& entry = cases("pretrain").as_array().at(GetParam());
    const std::string name = torch_fixture::at(entry, "name").as_string();
    const Value& blocks = torch_fixture::at(entry, "blocks");
    std::vector<std::size_t> numbers;
    // The block numbers come from the fixture. The same blocks receive fixture parameters and
    // moments and are checked after the step.
    for (const Value& block : blocks.as_array()) numbers.push_back(torch_fixture::count(block, "block"));
    TrainableGraphTransformerState state = fixture_state(entry, numbers);
    const LsttnParameterLayout layout = state.layout();
    const std::uint64_t seed = torch_fixture::count(entry, "seed");
    // The moments of earlier steps, as the generator hands them to torch.optim.Adam.
    for (const std::size_t block : numbers) {
        for (std::uint64_t index = layout[block]; index < layout[block + 1]; ++index) {
            const std::uint64_t entry_index = index - layout[block];
            // The moments use seeds seed + 1 and seed + 2, so they do not repeat the parameter
            // grid. Both are divided by 64, and the second moment is shifted by 0.5 first.
            state.first_moment[index] = torch_fixture::grid_value(seed + 1, block, entry_index) / 64.0;
            state.second_moment[index] = (torch_fixture::grid_value(seed + 2, block, entry_index) + 0.5) / 64.0;
        }
    }
    const std::uint64_t steps = torch_fixture::count(entry, "steps");
    // The step count feeds masked_patches below and must rise by exactly one during the
    // pretraining step.
    state.steps = steps;
    state.normalized_zero = torch_fixture::number(torch_fixture::at(entry, "normalized_zero"));
    state.target_scale = torch_fixture::number(torch_fixture::at(entry, "target_scale"));
    const double learning_rate = torch_fixture::number(torch_fixture::at(entry, "learning_rate"));
    const double weight_decay = torch_fixture::number(torch_fixture::at(entry, "weight_decay"));
    const std::vector<std::vector<double>> rows = torch_fixture::rows(torch_fixture::at(entry, "rows"));
    // This snapshot of the state before the step is used to recover the gradient from the moments
    // and the old parameters.
    const TrainableGraphTransformerState before = state;

    std::vector<std::uint64_t> masked;
    for (const Value& patch : torch_fixture::at(entry, "masked").as_array()) masked.push_back(patch.as_unsigned());
    // The patch count is rows / patch_width(periodicity). The masked patches chosen for this step
    // count must equal the list the fixture records.
    ASSERT_EQ(masked_patches(steps, rows.size() / patch_width(state.periodicity)), masked) << name;

    const ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    const double loss = lsttn_pretrain_masked_patches(state, rows, cpu, learning_rate, weight_decay);
    const double expected_loss = torch_fixture::number(torch_fixture::at(entry, "loss"));
    // The tolerance is relative: 1e-12 · (1 + |loss|).
    EXPECT_NEAR(loss, expected_loss, 1e-12 * (1.0 + std::abs(expected_loss))) << name;
    EXPECT_EQ(state.steps, steps + 1) << name;

    for (const Value& block : blocks.as_array()) {
        const std::size_t number = torch_fixture::count(block, "block");
        const std::string what = name + " block " + std::to_string(number);
        const std::vector<double> gradient = torch_fixture::numbers(torch_fixture::at(block, "gradient"));
        // The fixture's gradient must cover exactly the block's parameter range.
        ASSERT_EQ(layout[number + 1] - layout[number], gradient.size()) << what;
        // The gradient the step used, recovered from the new first moment 0.9·m + 0.1·(g + wd·θ).
        std::vector<double> used;
        std::vector<double> parameters;
        for (std::uint64_t index = layout[number]; index < layout[number + 1]; ++index) {
            // Solving m' = 0.9·m + 0.1·(g + wd·θ) for g gives g = (m' − 0.9·m) / 0.1 − wd·θ, where
            // m and θ are taken before the step.
            used.push_back((state.first_moment[index] - 0.9 * before.first_moment[index]) / 0.1 -
                           weight_decay * before.parameters[index]);
            parameters.push_back(state.parameters[index]);
        }
        // The gradient is compared at 1e-10 and the updated parameters at 1e-12.
        torch_fixture::expect_close(used, gradient, 1e-10, what + " gradient");
        torch_fixture::expect_close(parameters, torch_fixture::numbers(torch_fixture::at(block, "parameters")), 1e-12,
                                    what + " parameters after the step");
    }
}

// A single pretraining case, index 0.
INSTANTIATE_TEST_SUITE_P(Cases, LsttnPretrainStepTorch, ::testing::Range<std::size_t>(0, 1));

}  // namespace
