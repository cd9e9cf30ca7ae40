// The neural panel network's training against torch (tests/fixtures/torch/panel_network_adam.json):
// the per-sample loss derivatives (SmoothL1, Mse, Mae, the median's pinball) and every Adam step,
// decay on the weights only, as torch autograd and torch.optim.Adam take them, over linear and
// two-hidden-layer networks, several samples and epochs. With hidden layers this also pins that the
// error travels back through the weights of the forward pass, not the ones just updated.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "neural/forecasting/panel_network.hpp"
#include "torch_fixture.hpp"

namespace {

using namespace ferrolinde::neural;
using torch_fixture::Value;

NeuralPanelLoss loss_named(const std::string& name) {
    if (name == "SmoothL1") return NeuralPanelLoss::SmoothL1;
    if (name == "Mse") return NeuralPanelLoss::Mse;
    if (name == "Mae") return NeuralPanelLoss::Mae;
    EXPECT_EQ(name, "Pinball");
    return NeuralPanelLoss::Pinball;
}

class PanelNetworkTorch : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PanelNetworkTorch, TrainedLayersMatchTorchAdam) {
    static const Value fixture = torch_fixture::load("panel_network_adam.json");
    const Value& entry = torch_fixture::at(fixture, "cases").as_array().at(GetParam());
    const std::string name = torch_fixture::at(entry, "name").as_string();
    NeuralPanelConfig config;
    config.loss = loss_named(torch_fixture::at(entry, "loss").as_string());
    config.epochs = torch_fixture::count(entry, "epochs");
    config.learning_rate = torch_fixture::number(torch_fixture::at(entry, "learning_rate"));
    config.weight_decay = torch_fixture::number(torch_fixture::at(entry, "weight_decay"));
    std::vector<PanelTrainingSample> samples;
    for (const Value& sample : torch_fixture::at(entry, "samples").as_array()) {
        samples.push_back({torch_fixture::numbers(torch_fixture::at(sample, "inputs")),
                           torch_fixture::numbers(torch_fixture::at(sample, "targets")),
                           torch_fixture::number(torch_fixture::at(sample, "weight"))});
    }
    std::vector<std::uint64_t> hidden;
    for (const Value& size : torch_fixture::at(entry, "hidden_layers").as_array()) hidden.push_back(size.as_unsigned());

    const MlpState trained =
        train_panel_networks(torch_fixture::count(entry, "input_width"), torch_fixture::count(entry, "output_width"),
                             hidden, samples, config, torch_fixture::count(entry, "seed"), config.backend);

    const auto& expected = torch_fixture::at(entry, "layers").as_array();
    ASSERT_EQ(trained.layers.size(), expected.size()) << name;
    for (std::size_t layer = 0; layer < expected.size(); ++layer) {
        const std::string what = name + " layer " + std::to_string(layer);
        const auto weights = torch_fixture::rows(torch_fixture::at(expected[layer], "weights"));
        ASSERT_EQ(trained.layers[layer].weights.size(), weights.size()) << what;
        for (std::size_t row = 0; row < weights.size(); ++row) {
            torch_fixture::expect_close(trained.layers[layer].weights[row], weights[row], 1e-12, what + " weights");
        }
        torch_fixture::expect_close(trained.layers[layer].biases,
                                    torch_fixture::numbers(torch_fixture::at(expected[layer], "biases")), 1e-12,
                                    what + " biases");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelNetworkTorch, ::testing::Range<std::size_t>(0, 4));

}  // namespace
