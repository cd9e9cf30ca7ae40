/*
 * Fits the directional pair network by per-row AdamW. `train_directional_pair` validates the rows,
 * takes the feature means, the target mean and the two id maps, refuses an oversized parameter
 * set, then builds a `PairTrainer` whose tables start as small seeded uniform draws and whose
 * intercept starts at the target mean. Each epoch copies the training indices, shuffles them with
 * the seeded generator and calls `PairTrainer::update` once per row. `update` runs the shared
 * forward pass (`build_pair_input`, `pair_output`) through `view()` and back-propagates a clipped
 * squared-error gradient. After each epoch the monitored error decides early stopping, and the
 * `take_` calls then move the trained tables out of the trainer into the artifact.
 */
#include "neural/deep/directional_pair_training.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "base/interrupt.hpp"
#include "neural/deep/artifact_checks.hpp"
#include "neural/deep/directional_pair_network.hpp"
#include "neural/deep/random_matrix.hpp"
#include "neural/deep/text_hash.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Key of row 0 in both id maps. It is inserted before any data id, so a data id spelled the same
// way finds it and maps to row 0.
constexpr const char* kUnknownId = "__unknown__";
// Combined with the seed and the epoch number into each shuffle's starting state, so every epoch
// permutes differently but reproducibly.
constexpr std::uint64_t kShuffleMix = 0x9e3779b97f4a7c15ULL;

// The target check runs over every row before the width check, so a missing target is reported
// ahead of a ragged or non-finite feature row.
void check_rows(std::span<const DeepDirectionalPairRow> rows, const DirectionalPairFitOptions& options) {
    if (rows.empty()) throw_invalid_argument("directional pair rows cannot be empty");
    for (const auto& row : rows) {
        if (!row.target) throw_invalid_argument("directional pair fit rows must include target values");
    }
    // The width is taken from the first row. A width of zero passes, and the trainer then has no
    // projection.
    const std::size_t width = rows.front().features.size();
    for (const auto& row : rows) {
        if (row.features.size() != width ||
            !std::all_of(row.features.begin(), row.features.end(), [](double v) { return std::isfinite(v); })) {
            throw_invalid_argument("all directional pair feature rows must be finite and have the same width");
        }
    }
    // A bucket count of 1 is refused along with 0, because bucket 0 is the global bucket and
    // hashed pairs need at least one more.
    if (options.embedding_dim == 0 || options.pair_bucket_count < 2 || options.hidden_dim == 0) {
        throw_invalid_argument("embedding_dim, hidden_dim, and pair_bucket_count must be positive");
    }
    // The output gradient is clamped to ±gradient_clip, which needs a bound that is a number.
    if (!(std::isfinite(options.gradient_clip) && options.gradient_clip >= 0.0)) {
        throw_invalid_argument("gradient_clip must be finite and non-negative");
    }
    // An infinite or NaN rate or decay reaches every parameter at the first AdamW step.
    if (!std::isfinite(options.learning_rate) || !std::isfinite(options.weight_decay)) {
        throw_invalid_argument("learning_rate and weight_decay must be finite");
    }
}

// Σ count_i × each_i, absent when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_total(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> terms) {
    std::uint64_t total = 0;
    for (const auto& [count, each] : terms) {
        const auto product = checked_bytes(count, each);
        // A failed product or a wrapped sum makes the whole total absent, so a caller cannot act
        // on a partial sum.
        if (!product || __builtin_add_overflow(total, *product, &total)) return std::nullopt;
    }
    return total;
}

// Gives each distinct id a dense row index in order of first appearance, starting at 1. Repeated
// ids keep their first index. For example, sources "a", "b", "a" give {"__unknown__": 0, "a": 1,
// "b": 2}.
DeepIndexMap id_map(std::span<const DeepDirectionalPairRow> rows, bool source) {
    DeepIndexMap map;
    map.emplace(kUnknownId, 0);
    for (const auto& row : rows) {
        const std::string& id = source ? row.source_id : row.target_id;
        if (map.find(id) == map.end()) {
            // The size before insertion is the next free index, which keeps the indices contiguous
            // from 0.
            const std::uint64_t next = map.size();
            map.emplace(id, next);
        }
    }
    return map;
}

// A parameter matrix with its AdamW moments.
struct Parameters {
    DeepMatrix values;
    DeepMatrix first;
    DeepMatrix second;

    Parameters(DeepMatrix initial) : values(std::move(initial)) {
        first.reserve(values.size());
        for (const auto& row : values) first.emplace_back(row.size(), 0.0);
        second = first;
    }
};

// Each value lies in [−0.1/√fan, 0.1/√fan). With fan 4 the scale is 0.5, so values fall within
// ±0.05. A fan of 0 (no features, so projected_ is 0) is taken as 1 to avoid dividing by zero.
DeepMatrix initial_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t state, std::uint64_t fan) {
    DeepMatrix matrix =
        random_uniform_matrix(rows, columns, state, 1.0 / std::sqrt(static_cast<double>(std::max<std::uint64_t>(fan, 1))));
    for (auto& row : matrix) {
        for (double& value : row) value *= 0.1;
    }
    return matrix;
}

// Keeps a reference to the options, so the options must outlive the trainer. The fields are
// initialised in declaration order, and features_, projected_ and width_ rely on means_ and d_
// being declared before them.
class PairTrainer {
public:
    // Each table is seeded with the seed XORed with its own constant, so the tables draw different
    // sequences. The biases start at zero. The input width is projected_ + 5d: for d = 4 it is 24
    // with features and 20 without.
    PairTrainer(const DirectionalPairFitOptions& options, std::vector<double> feature_means,
                std::uint64_t source_count, std::uint64_t target_count, double intercept)
        : options_(options),
          means_(std::move(feature_means)),
          d_(options.embedding_dim),
          features_(means_.size()),
          projected_(features_ > 0 ? d_ : 0),
          width_(projected_ + 5 * d_),
          hidden_count_(options.hidden_dim),
          source_(initial_matrix(source_count, d_, options.seed ^ 0x51, d_)),
          target_(initial_matrix(target_count, d_, options.seed ^ 0x71, d_)),
          bucket_(initial_matrix(options.pair_bucket_count, d_, options.seed ^ 0x91, d_)),
          projection_(initial_matrix(features_, projected_, options.seed ^ 0xb1, projected_)),
          hidden_(initial_matrix(hidden_count_, width_, options.seed ^ 0xd1, width_)),
          biases_(DeepMatrix(1, std::vector<double>(hidden_count_, 0.0))),
          output_(initial_matrix(1, hidden_count_, options.seed ^ 0xf1, hidden_count_)),
          intercept_(intercept),
          source_steps_(source_count, 0),
          target_steps_(target_count, 0),
          bucket_steps_(options.pair_bucket_count, 0) {}

    // Points into the trainer's own matrices rather than copying them, so a view sees every later
    // step. It must not be used after any `take_` call.
    PairNetworkView view() const {
        return PairNetworkView{d_,
                               &source_.values,
                               &target_.values,
                               &bucket_.values,
                               &projection_.values,
                               &hidden_.values,
                               &biases_.values.front(),
                               &output_.values.front(),
                               intercept_};
    }

    // One row's update: gradients at the forward-pass parameters, then AdamW on every parameter
    // the row reaches.
    void update(const DeepDirectionalPairRow& row, std::uint64_t source_index, std::uint64_t target_index,
                std::uint64_t bucket) {
        // The view and the input are built before any step. The gradients below read input_,
        // activations_, output_ and hidden_ before these are stepped, so every gradient is taken
        // at the forward-pass parameters.
        const PairNetworkView network = view();
        build_pair_input(network, row.features, means_, source_index, target_index, bucket, input_);
        const double predicted = pair_output(network, input_, activations_);
        const double clip = options_.gradient_clip;
        // This is the derivative of (p − y)², clamped. For example, p = 3, y = 1 and clip 1 give
        // 4, clamped to 1. With clip 0, g is 0 and only weight decay moves the parameters.
        const double g = std::clamp(2.0 * (predicted - *row.target), -clip, clip);

        deltas_.resize(hidden_count_);
        // 1 − h² is the tanh derivative written in terms of the activation. The output weight is
        // read here, before its own step below.
        for (std::size_t unit = 0; unit < hidden_count_; ++unit) {
            const double h = activations_[unit];
            deltas_[unit] = (1.0 - h * h) * (output_.values[0][unit] * g);
        }
        // Back-propagates to every input slot through the hidden weights before they are stepped.
        input_gradient_.assign(width_, 0.0);
        for (std::size_t unit = 0; unit < hidden_count_; ++unit) {
            const auto& weights = hidden_.values[unit];
            for (std::size_t i = 0; i < width_; ++i) input_gradient_[i] += deltas_[unit] * weights[i];
        }

        // One update count is shared by all dense parameters (intercept, output, biases, hidden,
        // projection) and advances once per row. Each embedding row has its own count, so its bias
        // correction follows how often that row was actually reached.
        const AdamWCorrection dense = adamw_correction(++dense_steps_);
        intercept_ = step(intercept_first_, intercept_second_, dense, intercept_, g);
        for (std::size_t unit = 0; unit < hidden_count_; ++unit) {
            step_entry(output_, 0, unit, dense, activations_[unit] * g);
            step_entry(biases_, 0, unit, dense, deltas_[unit]);
            for (std::size_t i = 0; i < width_; ++i) step_entry(hidden_, unit, i, dense, input_[i] * deltas_[unit]);
        }

        const std::vector<double>& a = input_gradient_;
        const std::size_t d = d_;
        // The source and target rows as the forward pass read them (z holds them first).
        const AdamWCorrection source_correction = adamw_correction(++source_steps_[source_index]);
        const AdamWCorrection target_correction = adamw_correction(++target_steps_[target_index]);
        const AdamWCorrection bucket_correction = adamw_correction(++bucket_steps_[bucket]);
        // The gradients imply an input laid out as [s, t, bucket, s − t, s ⊙ t, projection]. The
        // source row therefore collects a[k] + a[3d+k] + t·a[4d+k], and the target row collects
        // a[d+k] − a[3d+k] + s·a[4d+k]. For example, with d = 4 and k = 1 the source gradient is
        // a[1] + a[13] + t₁·a[17].
        for (std::size_t k = 0; k < d; ++k) {
            const double s = input_[k];
            const double t = input_[d + k];
            step_entry(source_, source_index, k, source_correction, t * a[4 * d + k] + (a[k] + a[3 * d + k]));
            step_entry(target_, target_index, k, target_correction, (a[d + k] - a[3 * d + k]) + a[4 * d + k] * s);
            step_entry(bucket_, bucket, k, bucket_correction, a[2 * d + k]);
        }
        // Features are centred by the training means, as in the forward pass. With no features
        // neither loop runs, so a[5d+k] is never read.
        for (std::size_t feature = 0; feature < features_; ++feature) {
            const double centred = row.features[feature] - means_[feature];
            for (std::size_t k = 0; k < projected_; ++k) {
                step_entry(projection_, feature, k, dense, a[5 * d + k] * centred);
            }
        }
    }

    // These move storage out of the trainer. After any of them, view() and update() would touch
    // moved-from matrices.
    DeepMatrix take_source() { return std::move(source_.values); }
    DeepMatrix take_target() { return std::move(target_.values); }
    DeepMatrix take_bucket() { return std::move(bucket_.values); }
    DeepMatrix take_projection() { return std::move(projection_.values); }
    DeepMatrix take_hidden() { return std::move(hidden_.values); }
    std::vector<double> take_biases() { return std::move(biases_.values.front()); }
    std::vector<double> take_output() { return std::move(output_.values.front()); }
    double intercept() const { return intercept_; }

private:
    double step(double& first, double& second, const AdamWCorrection& correction, double parameter, double gradient) const {
        return directional_pair_adamw_step(first, second, correction, parameter, gradient, options_.learning_rate,
                                           options_.weight_decay);
    }
    // Updates the value and its two moments at the same position in place.
    void step_entry(Parameters& parameters, std::size_t row, std::size_t column, const AdamWCorrection& correction,
                    double gradient) const {
        double& value = parameters.values[row][column];
        value = step(parameters.first[row][column], parameters.second[row][column], correction, value, gradient);
    }

    const DirectionalPairFitOptions& options_;
    std::vector<double> means_;
    std::uint64_t d_;
    std::size_t features_;
    std::size_t projected_;
    std::size_t width_;
    std::size_t hidden_count_;
    Parameters source_;
    Parameters target_;
    Parameters bucket_;
    Parameters projection_;
    Parameters hidden_;
    Parameters biases_;
    Parameters output_;
    double intercept_ = 0.0;
    double intercept_first_ = 0.0;
    double intercept_second_ = 0.0;
    std::uint64_t dense_steps_ = 0;
    std::vector<std::uint64_t> source_steps_;
    std::vector<std::uint64_t> target_steps_;
    std::vector<std::uint64_t> bucket_steps_;
    // Scratch buffers reused across updates to avoid allocating per row.
    std::vector<double> input_;
    std::vector<double> activations_;
    std::vector<double> deltas_;
    std::vector<double> input_gradient_;
};

// A Fisher–Yates shuffle driven by the generator step. The early return matters: for an empty
// order, size() − 1 would wrap around to the largest size_t. The index state % (k + 1) always lies
// in [0, k].
void shuffle(std::vector<std::size_t>& order, std::uint64_t epoch, std::uint64_t seed) {
    if (order.size() < 2) return;
    std::uint64_t state = epoch ^ (seed ^ kShuffleMix);
    for (std::size_t k = order.size() - 1; k >= 1; --k) {
        state = deep_lcg_next(state);
        std::swap(order[k], order[state % (k + 1)]);
    }
}

}  // namespace

DeepDirectionalPairArtifact train_directional_pair(std::span<const DeepDirectionalPairRow> rows,
                                                   const DirectionalPairFitOptions& options) {
    check_rows(rows, options);
    const std::size_t count = rows.size();
    const std::size_t width = rows.front().features.size();
    // Means and the global mean are taken over all rows, monitored rows included.
    std::vector<double> means(width, 0.0);
    double target_sum = 0.0;
    for (const auto& row : rows) {
        for (std::size_t k = 0; k < width; ++k) means[k] += row.features[k];
        target_sum += *row.target;
    }
    for (double& mean : means) mean /= static_cast<double>(count);
    const double global_mean = target_sum / static_cast<double>(count);
    DeepIndexMap source_map = id_map(rows, true);
    DeepIndexMap target_map = id_map(rows, false);

    // The options size the tables; an absurd size is refused before anything is allocated. Three
    // f64 per parameter (value and two moments) and one update count per embedding row.
    const std::uint64_t d = options.embedding_dim;
    // The counts include each map's "__unknown__" row.
    const std::uint64_t embedding_rows = source_map.size() + target_map.size();
    // Worked example with d = 4, width 2, 3 sources (4 rows), 2 targets (3 rows) and 64 buckets.
    // The tables have 71 rows and the input width is 24. The parameter count is 71·4 + 2·4 + 12·24
    // + 12·2 + 1 = 605, where the hidden_dim × 2 term is the biases and output weights and the 1
    // is the intercept. The size is 605·24 + 71·8 = 15088 bytes.
    const auto table_rows = checked_total({{embedding_rows, 1}, {options.pair_bucket_count, 1}});
    const std::uint64_t projected = width > 0 ? d : 0;
    const auto input_width = checked_total({{d, 5}, {projected, 1}});
    const auto parameter_count =
        table_rows && input_width
            ? checked_total({{*table_rows, d}, {width, projected}, {options.hidden_dim, *input_width}, {options.hidden_dim, 2}, {1, 1}})
            : std::nullopt;
    const auto bytes = table_rows && parameter_count
                           ? checked_total({{*parameter_count, 3 * sizeof(double)}, {*table_rows, sizeof(std::uint64_t)}})
                           : std::nullopt;
    ensure_fits_in_memory("directional pair network", bytes);

    // The intercept starts at the target mean.
    PairTrainer trainer(options, means, source_map.size(), target_map.size(), global_mean);

    // Ids never change, so each row's table rows and bucket are looked up once.
    struct RowIndex {
        std::uint64_t source;
        std::uint64_t target;
        std::uint64_t bucket;
    };
    std::vector<RowIndex> lookups;
    lookups.reserve(count);
    for (const auto& row : rows) {
        lookups.push_back(RowIndex{source_map.find(row.source_id)->second, target_map.find(row.target_id)->second,
                                   pair_bucket(row.source_id, row.target_id, options.pair_bucket_count)});
    }

    std::vector<std::size_t> all(count);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::vector<std::size_t> training = all;
    std::vector<std::size_t> monitoring = all;
    // The split follows row order, not a shuffle. For 12 rows the cut is 9: rows 0–8 train and
    // rows 9–11 are monitored. Below 12 rows, both sets are all rows.
    if (count >= 12) {
        const std::size_t cut = 4 * count / 5;
        training.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
        monitoring.assign(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());
    }

    // An epoch count of 0 is raised to 1.
    const std::uint64_t epochs = std::max<std::uint64_t>(options.epochs, 1);
    double best = std::numeric_limits<double>::infinity();
    std::uint64_t stall = 0;
    std::vector<std::size_t> order;
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
        // Restoring the unshuffled order each epoch makes every permutation depend only on the
        // epoch and the seed.
        order = training;
        shuffle(order, epoch, options.seed);
        for (const std::size_t index : order) {
            // Checked once per row, so an interrupt lands between row updates.
            base::check_interrupt();
            const RowIndex& lookup = lookups[index];
            trainer.update(rows[index], lookup.source, lookup.target, lookup.bucket);
        }
        const double loss = pair_mean_squared_error(rows, monitoring, trainer.view(), means, source_map, target_map,
                                                    options.pair_bucket_count);
        // An improvement must exceed 1e-10. A NaN loss fails the comparison and counts as a stall.
        // With early_stopping_rounds 0, the first epoch without improvement stops training.
        if (best > loss + 1e-10) {
            best = loss;
            stall = 0;
        } else if (++stall >= options.early_stopping_rounds) {
            break;
        }
    }
    // The reported RMSE covers all rows, training rows included.
    const double rmse = std::sqrt(
        pair_mean_squared_error(rows, all, trainer.view(), means, source_map, target_map, options.pair_bucket_count));

    DeepDirectionalPairArtifact artifact;
    artifact.model_class = "DirectionalPairForecaster";
    artifact.model_version = deep_model_version;
    // Set whatever options.architecture holds.
    artifact.architecture = "pair_embedding_mlp";
    // All zeros: this family's score does not use a linear feature term.
    artifact.feature_weights.assign(width, 0.0);
    artifact.feature_means = std::move(means);
    artifact.intercept = trainer.intercept();
    artifact.global_mean = global_mean;
    artifact.schema_hash = compute_schema_hash("directional_pair", width);
    artifact.loss = options.loss;
    artifact.seed = options.seed;
    artifact.source_id_map = std::move(source_map);
    artifact.target_id_map = std::move(target_map);
    artifact.pair_bucket_count = options.pair_bucket_count;
    artifact.pair_global_bucket = 0;
    artifact.embedding_dim = d;
    artifact.source_embeddings = trainer.take_source();
    artifact.target_embeddings = trainer.take_target();
    artifact.pair_bucket_embeddings = trainer.take_bucket();
    artifact.dense_projection = trainer.take_projection();
    artifact.hidden_weights = trainer.take_hidden();
    artifact.hidden_biases = trainer.take_biases();
    artifact.output_weights = trainer.take_output();
    artifact.train_metrics.emplace("rmse", rmse);
    artifact.train_metrics.emplace("rows", static_cast<double>(count));
    // Checked before returning, with `backend` still default-constructed.
    check_fitted_artifact(artifact, "directional pair");
    return artifact;
}

}  // namespace ferrolinde::neural
