#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/residual_report.hpp"

namespace ferrolinde::geo_st {

struct DcrnnConfig {
    std::uint64_t diffusion_steps = 2;  // K: diffusion powers over each of the two graphs
    std::uint64_t hidden_size = 8;      // Hs: hidden units per node
    std::uint64_t epochs = 160;         // points of the teacher-forcing schedule averaged into one ratio
    // Validated, stored and saved, but read by no computation: the encoder is a fixed random
    // network and only the read-outs are fitted, in closed form.
    double learning_rate = 0.03;
    double teacher_forcing_start = 1.0;
    double teacher_forcing_end = 0.2;
    double ridge = 0.0001;  // below 1e-8, and NaN, acts as 1e-8
    ComputeBackendSelection backend;

    bool operator==(const DcrnnConfig&) const = default;
};

// P = 2K + 2, the diffusion features of one node, and F = Hs + P, its read-out features.
std::uint64_t dcrnn_diffusion_width(const DcrnnConfig& config);
std::uint64_t dcrnn_feature_width(const DcrnnConfig& config);

// The mean of the `epochs` points spaced evenly from teacher_forcing_start to teacher_forcing_end,
// clamped to [0, 1] (NaN stays NaN; 0 epochs give NaN).
double dcrnn_teacher_forcing_ratio(const DcrnnConfig& config);

// A diffusion-convolutional recurrent encoder with fixed seeded weights and one ridge read-out per
// forecast step. The fields are the model's whole state, in the order of its JSON form.
struct DcrnnForecaster {
    DcrnnConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::uint64_t horizon = 0;                     // H: trained forecast steps
    std::optional<CsrAdjacency> adjacency;          // the frame's adjacency, row-normalised
    std::optional<CsrAdjacency> reverse_adjacency;  // its transpose, row-normalised again
    Rows weights;                                   // H rows of F coefficients
    std::vector<double> intercepts;                 // H zeros
    Rows encoder_weights;                           // Hs rows of P values
    Rows recurrent_weights;                         // Hs rows of Hs values
    Rows history;                                   // the standardised target, T rows of N
    double target_mean = 0.0;
    double target_scale = 1.0;

    // Checks the configuration ("diffusion_steps, hidden_size, and epochs must be positive",
    // "learning_rate must be positive", then the memory budget of its widths).
    static DcrnnForecaster create(DcrnnConfig config);

    // The model this configuration trains on the frame; this one is left as it is. The Python
    // entry trains with the interpreter lock released and installs the result only once the lock
    // is back and no interrupt is pending.
    DcrnnForecaster trained(const GraphTemporalFrame& frame) const;
    // Trains on the frame; the model changes only when the whole fit succeeded.
    void fit(const GraphTemporalFrame& frame) { *this = trained(frame); }

    // `steps` rows of N forecasts in target units, each clamped to the range of the stored
    // history: the recurrent roll-out feeds every forecast back, and the clamp keeps a read-out
    // that drifts from running away over long horizons.
    Rows predict(std::uint64_t steps) const;

    // Fits a fresh model of this configuration on the first `train_size` rows of the frame and
    // reports the residuals of its forecast of the frame's horizon.
    GraphBacktestDiagnostics backtest(const GraphTemporalFrame& frame, std::uint64_t train_size) const;

    const std::string& backend() const noexcept { return config.backend.selected; }

    // Weights, history, node ids and encoder matrices present and both adjacencies present.
    bool is_fitted() const noexcept;

    // The configuration's rules and, for a fitted state, every shape and bound the forecast relies
    // on; InvalidFrame "invalid DCRNN state: {detail}".
    void check_state() const;

    std::string to_json() const;                            // compact
    static DcrnnForecaster from_json(std::string_view text);  // read, then checked
    void save_artifact_file(const std::string& path) const;  // indented, replaced atomically
    static DcrnnForecaster load_artifact_file(const std::string& path);

    bool operator==(const DcrnnForecaster&) const = default;
};

}  // namespace ferrolinde::geo_st
