/*
 * Trains one embedding row per distinct id by alternating closed-form updates. Targets are first
 * grouped per id into a mean and a sample count, in ascending id order. Each row is tied to a
 * seeded random anchor, and a shared readout vector starts near the support-weighted mean anchor.
 * Each of 24 rounds updates every row with the readout and bias held fixed, then the bias from the
 * new rows, then the readout by a ridge solve over all rows, on the CPU or through one dense
 * accelerator call. The rows, clamped to [-1, 1], must be finite and are returned as a checked
 * embedding table.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "neural/embedding/neural_embedding_features.hpp"
#include "neural/embedding_kernels.hpp"
#include "neural/finite_checks.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/graphsage/splitmix.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// A fixed number of entity, bias and readout rounds; there is no convergence test.
constexpr int kIterations = 24;
// Added to the diagonal of the readout system, so even all-zero rows leave pivots of 0.01, above
// the pivot floor.
constexpr double kReadoutRidge = 0.01;
// Pivots and elimination factors whose magnitude is not above this are treated as zero.
constexpr double kPivotFloor = 1e-12;
// Entities per parallel chunk, used for anchor generation, the entity step and row output.
constexpr std::size_t kEntityGrain = 256;

// The trainer's SplitMix64 draws: seeded with x, the state starts at mix(x + increment); a draw
// is mix(state += increment) / 2^64, drawn once more when it is 0.
class UnitStream {
public:
    explicit UnitStream(std::uint64_t seed) noexcept : state_(splitmix64_next(seed)) {}

    double next() noexcept {
        const double unit = static_cast<double>(splitmix64_next(state_)) * 0x1p-64;
        if (unit > 0.0) return unit;
        return static_cast<double>(splitmix64_next(state_)) * 0x1p-64;
    }

private:
    std::uint64_t state_;
};

struct Entity {
    std::uint64_t id = 0;
    double mean = 0.0;     // of the id's targets
    double support = 0.0;  // its number of samples
};

// One entity per distinct id, in ascending id order: every later sum then runs in that order.
std::vector<Entity> aggregate(std::span<const std::uint64_t> ids, std::span<const float> target) {
    std::unordered_map<std::uint64_t, std::pair<double, std::uint64_t>> totals;
    totals.reserve(ids.size());
    for (std::size_t position = 0; position < ids.size(); ++position) {
        auto& [sum, count] = totals[ids[position]];
        sum += static_cast<double>(target[position]);
        ++count;
    }
    std::vector<Entity> entities;
    entities.reserve(totals.size());
    for (const auto& [id, total] : totals) {
        const auto count = static_cast<double>(total.second);
        entities.push_back(Entity{id, total.first / count, count});
    }
    // The map's iteration order is unspecified; sorting makes the result, and every sum over it,
    // reproducible.
    std::sort(entities.begin(), entities.end(), [](const Entity& a, const Entity& b) { return a.id < b.id; });
    return entities;
}

// Single-precision squares summed in double precision.
double squared_length(std::span<const float> values) {
    double sum = 0.0;
    // Each square is computed and rounded in single precision before being widened.
    for (const float value : values) sum += static_cast<double>(value * value);
    return sum;
}

// The readout starts at the support-weighted mean of the anchors, accumulated in single precision.
// If its squared length is below 1e-12, the first unit vector is used instead. It is then nudged
// by a seeded jitter of at most 0.05: the full jitter on component 0 and jitter / i on component
// i. Finally it is scaled to unit length. dim must be at least 1 for readout[0].
std::vector<float> initial_readout(const std::vector<Entity>& entities, const std::vector<std::vector<float>>& anchors,
                                   std::uint64_t dim, std::uint64_t seed) {
    std::vector<float> readout(dim, 0.0f);
    double support = 0.0;
    for (std::size_t entity = 0; entity < entities.size(); ++entity) {
        const auto weight = static_cast<float>(entities[entity].support);
        for (std::uint64_t index = 0; index < dim; ++index) readout[index] += weight * anchors[entity][index];
        support += entities[entity].support;
    }
    if (support != 0.0) {
        const auto total = static_cast<float>(support);
        for (float& value : readout) value /= total;
    }
    if (squared_length(readout) < 1e-12) {
        std::fill(readout.begin(), readout.end(), 0.0f);
        readout[0] = 1.0f;
    }
    UnitStream stream(seed);
    const float jitter = static_cast<float>(stream.next()) * 0.05f;
    readout[0] += jitter;
    for (std::uint64_t index = 1; index < dim; ++index) readout[index] += jitter / static_cast<float>(index);
    const double squares = squared_length(readout);
    if (squares != 0.0) {
        const double scale = 1.0 / std::sqrt(squares);
        for (float& value : readout) value = static_cast<float>(static_cast<double>(value) * scale);
    }
    return readout;
}

// One entity's closed-form step. It forms r = λ·anchor + n(mean − bias)·readout, h = readout·r and
// q = λ(λ + n|readout|²), and passes them with the readout to closed_form_embedding_values, whose
// result becomes out. Example: λ = 1, n = 2, mean 3, bias 1, anchor [0.1, 0] and readout [1, 0]
// give pull 4, r = [4.1, 0], h = 4.1 and q = 3. The caller's r is reused as scratch.
void entity_step_into(std::span<const float> anchor, double mean, double support, double bias,
                      std::span<const float> readout, double lambda, double readout_squares, std::vector<double>& r,
                      std::vector<float>& out) {
    const std::size_t dim = anchor.size();
    r.resize(dim);
    const double pull = support * (mean - bias);
    double h = 0.0;
    for (std::size_t index = 0; index < dim; ++index) {
        r[index] = lambda * static_cast<double>(anchor[index]) + pull * static_cast<double>(readout[index]);
        h += static_cast<double>(readout[index]) * r[index];
    }
    const double q = readout_squares > 0.0 ? (lambda + support * readout_squares) * lambda : lambda * lambda;
    out = closed_form_embedding_values(r, readout, 0, lambda, support, h, q);
}

// Gauss-Jordan elimination with partial pivoting (the first largest pivot on ties). False, with
// `c` in an unspecified state, when a pivot is at most 1e-12 in magnitude.
bool solve_in_place(std::vector<double>& a, std::vector<double>& c, std::size_t dim) {
    // After each column, the pivot row has 1 on the diagonal and every other row has at most 1e-12
    // in that column, so on success c holds the solution.
    for (std::size_t column = 0; column < dim; ++column) {
        std::size_t pivot = column;
        double largest = std::abs(a[column * dim + column]);
        for (std::size_t row = column + 1; row < dim; ++row) {
            const double magnitude = std::abs(a[row * dim + column]);
            if (magnitude > largest) {
                largest = magnitude;
                pivot = row;
            }
        }
        // The negated test also rejects a NaN pivot.
        if (!(largest > kPivotFloor)) return false;
        if (pivot != column) {
            for (std::size_t index = 0; index < dim; ++index) std::swap(a[pivot * dim + index], a[column * dim + index]);
            std::swap(c[pivot], c[column]);
        }
        const double divisor = a[column * dim + column];
        // Columns left of the pivot are already eliminated in this row, so only the tail is
        // divided.
        for (std::size_t index = column; index < dim; ++index) a[column * dim + index] /= divisor;
        c[column] /= divisor;
        for (std::size_t row = 0; row < dim; ++row) {
            if (row == column) continue;
            const double factor = a[row * dim + column];
            if (!(std::abs(factor) > kPivotFloor)) continue;
            for (std::size_t index = column; index < dim; ++index) a[row * dim + index] -= factor * a[column * dim + index];
            c[row] -= factor * c[column];
        }
    }
    return true;
}

// Holds per-entity state in the aggregated id order: anchors, current rows, the readout and the
// bias. iterate() may be called repeatedly, and rows() reports whatever the last call left.
class Trainer {
public:
    Trainer(accelerator::BackendSelection backend, std::vector<Entity> entities, std::uint64_t dim, double lambda,
            std::uint64_t seed, double samples)
        : backend_(std::move(backend)), entities_(std::move(entities)), dim_(dim), lambda_(lambda), samples_(samples) {
        // Each anchor depends only on its id and the seed, so the parallel result is the same for
        // any chunking.
        anchors_ = base::parallel_map<std::vector<float>>(entities_.size(), kEntityGrain, [&](std::size_t entity) {
            return embedding_anchor(entities_[entity].id, seed, dim_);
        });
        // The copy only gives each row its storage: the first entity step overwrites every row
        // before anything reads it.
        embeddings_ = anchors_;
        readout_ = initial_readout(entities_, anchors_, dim_, seed);
        double weighted = 0.0;
        for (const Entity& entity : entities_) weighted += entity.support * entity.mean;
        // Since samples is the sum of all supports, this is the plain mean of every target.
        bias_ = weighted / samples_;
    }

    // The order matters: the rows use the previous readout and bias, the bias uses the new rows,
    // and the readout uses both.
    void iterate() {
        entity_step();
        bias_step();
        readout_step();
    }

    std::vector<EmbeddingRow> rows() const {
        return base::parallel_map<EmbeddingRow>(entities_.size(), kEntityGrain, [&](std::size_t entity) {
            EmbeddingRow row{entities_[entity].id, embeddings_[entity]};
            // Only the output is clamped; the rows that later steps use are not.
            for (float& value : row.values) value = std::clamp(value, -1.0f, 1.0f);
            return row;
        });
    }

private:
    // Each chunk writes only its own entities' rows and only reads the readout and bias, so chunks
    // do not interfere; r is scratch shared within a chunk.
    void entity_step() {
        const double squares = squared_length(readout_);
        // A NaN squared length is passed on as 0.
        const double readout_squares = squares > 0.0 ? squares : 0.0;
        base::parallel_for(entities_.size(), kEntityGrain, [&](std::size_t begin, std::size_t end) {
            std::vector<double> r;
            for (std::size_t entity = begin; entity < end; ++entity) {
                base::check_interrupt();
                const Entity& record = entities_[entity];
                entity_step_into(anchors_[entity], record.mean, record.support, bias_, readout_, lambda_,
                                 readout_squares, r, embeddings_[entity]);
            }
        });
    }

    double dot_readout(const std::vector<float>& embedding) const {
        double dot = 0.0;
        for (std::uint64_t index = 0; index < dim_; ++index) {
            dot += static_cast<double>(embedding[index]) * static_cast<double>(readout_[index]);
        }
        return dot;
    }

    // The new bias is the support-weighted mean of each entity's mean minus its row·readout.
    // Example: supports 1 and 2, means 5 and 2, and dots 1 and 0.5 give (4 + 3) / 3 ≈ 2.33.
    void bias_step() {
        if (samples_ == 0.0) return;
        double sum = 0.0;
        for (std::size_t entity = 0; entity < entities_.size(); ++entity) {
            sum += entities_[entity].support * (entities_[entity].mean - dot_readout(embeddings_[entity]));
        }
        bias_ = sum / samples_;
    }

    // A = sum n e e^T + 0.01 I and c = sum n (mean - bias) e, then A w = c.
    void readout_step() {
        const std::size_t dim = dim_;
        std::vector<double> a(dim * dim, 0.0);
        std::vector<double> c(dim, 0.0);
        std::uint64_t workload = 0;
        // The workload is entities × dim², and an overflowing product counts as large. Example:
        // 1000 entities at dim 8 give 64000.
        const bool large = __builtin_mul_overflow(entities_.size(), dim * dim, &workload) ||
                           workload >= accelerator::default_minimum_accelerated_size;
        // Only a non-CPU selection with a large workload goes to the accelerator; both paths leave
        // the ridge to be added below, so they solve the same regularised system.
        if (backend_.selected != "cpu" && large) {
            accelerated_system(a, c);
        } else {
            cpu_system(a, c);
        }
        for (std::size_t index = 0; index < dim; ++index) a[index * dim + index] += kReadoutRidge;
        if (!solve_in_place(a, c, dim)) return;  // a singular system keeps the readout
        // The solution is narrowed to single precision and becomes the readout.
        readout_ = f64_values_to_f32(std::move(c));
    }

    // Accumulates only the upper triangle of Σ n e eᵀ in double precision, together with c = Σ
    // n(mean − bias) e, then mirrors the upper triangle into the lower one.
    void cpu_system(std::vector<double>& a, std::vector<double>& c) const {
        const std::size_t dim = dim_;
        for (std::size_t entity = 0; entity < entities_.size(); ++entity) {
            base::check_interrupt();
            const Entity& record = entities_[entity];
            const std::vector<float>& embedding = embeddings_[entity];
            const double target = record.support * (record.mean - bias_);
            for (std::size_t row = 0; row < dim; ++row) {
                const double scaled = record.support * static_cast<double>(embedding[row]);
                for (std::size_t column = row; column < dim; ++column) {
                    a[row * dim + column] += scaled * static_cast<double>(embedding[column]);
                }
                c[row] += target * static_cast<double>(embedding[row]);
            }
        }
        for (std::size_t row = 0; row < dim; ++row) {
            for (std::size_t column = 0; column < row; ++column) a[row * dim + column] = a[column * dim + row];
        }
    }

    // The system from one dense call in single precision: inputs are the columns of the rows
    // scaled by sqrt(n), weights the scaled rows each followed by sqrt(n) (mean - bias).
    void accelerated_system(std::vector<double>& a, std::vector<double>& c) const {
        // The dense result is read as dim rows: the first dim values of each row are a row of A
        // and the last value is that row's entry of c. Accelerator failures surface as
        // invalid-argument errors.
        const std::size_t dim = dim_;
        std::vector<EmbeddingTrainingRecord> records(entities_.size());
        for (std::size_t entity = 0; entity < entities_.size(); ++entity) {
            records[entity] = EmbeddingTrainingRecord{embeddings_[entity], entities_[entity].mean, entities_[entity].support};
        }
        const std::vector<std::vector<float>> weighted = weighted_embedding_rows(records);
        std::vector<std::vector<float>> features(dim);
        for (std::size_t column = 0; column < dim; ++column) features[column] = column_of_rows(weighted, column);
        const std::vector<float> weights = augmented_weighted_rows(records, weighted, bias_);
        const std::vector<float> biases(dim + 1, 0.0f);
        std::vector<std::vector<float>> system;
        try {
            system = accelerator::dispatch_dense_layer(backend_, features, weights, biases);
        } catch (const accelerator::AcceleratorError& error) {
            throw_invalid_argument(error.message());
        }
        for (std::size_t row = 0; row < dim; ++row) {
            for (std::size_t column = 0; column < dim; ++column) a[row * dim + column] = system[row][column];
            c[row] = system[row][dim];
        }
    }

    accelerator::BackendSelection backend_;
    std::vector<Entity> entities_;
    std::uint64_t dim_;
    double lambda_;
    double samples_;
    std::vector<std::vector<float>> anchors_;
    std::vector<std::vector<float>> embeddings_;
    std::vector<float> readout_;
    double bias_ = 0.0;
};

// Resolves the requested backend name for the dense operation, rethrowing accelerator errors as
// invalid-argument errors.
accelerator::BackendSelection select_dense_backend(std::string_view backend) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

// Rows, anchors and per-entity state for at most `ids` entities, the readout system, and on an
// accelerated backend the dense call's copies of the rows.
std::optional<std::uint64_t> training_bytes(std::uint64_t ids, std::uint64_t dim, bool accelerated) {
    // ids is the sample count, an upper bound on the entities. Example: 1000 samples at dim 8 on
    // the CPU give 8000 × 12 + 64 × 16 + 1000 × 128 = 225024 bytes. Any overflowing product or sum
    // yields nullopt.
    const auto rows = checked_bytes(ids, dim);
    const auto system = checked_bytes(dim, dim);
    if (!rows || !system) return std::nullopt;
    // Each row is counted as 7 four-byte copies on an accelerator and 3 otherwise.
    const std::uint64_t row_copies = accelerated ? 7 : 3;
    const auto row_bytes = checked_bytes(*rows, 4 * row_copies);
    const auto system_bytes = checked_bytes(*system, 16);
    const auto entity_bytes = checked_bytes(ids, 128);
    if (!row_bytes || !system_bytes || !entity_bytes) return std::nullopt;
    std::uint64_t total = 0;
    if (__builtin_add_overflow(*row_bytes, *system_bytes, &total) ||
        __builtin_add_overflow(total, *entity_bytes, &total)) {
        return std::nullopt;
    }
    return total;
}

}  // namespace

// Each component is (u − 0.5) × 0.2 for a fresh draw u, so values lie within [-0.1, 0.1]. The same
// id and seed always give the same anchor, and XOR-ing them means a new seed changes every id's
// stream.
std::vector<float> embedding_anchor(std::uint64_t id, std::uint64_t seed, std::uint64_t dim) {
    UnitStream stream(id ^ seed);
    std::vector<float> anchor(dim);
    for (float& value : anchor) value = (static_cast<float>(stream.next()) - 0.5f) * 0.2f;
    return anchor;
}

// The entity step for a single row outside training, with fresh scratch; as in training, a NaN or
// zero readout length counts as 0.
std::vector<float> entity_embedding_step(std::span<const float> anchor, double mean, double support, double bias,
                                         std::span<const float> readout, double lambda) {
    const double squares = squared_length(readout);
    std::vector<double> r;
    std::vector<float> out;
    entity_step_into(anchor, mean, support, bias, readout, lambda, squares > 0.0 ? squares : 0.0, r, out);
    return out;
}

EmbeddingTable NeuralEmbeddingFeatures::train(std::uint64_t dim, std::span<const std::uint64_t> ids,
                                              std::span<const float> target, double support_prior_strength,
                                              const ArtifactFallbackKind& fallback, std::optional<std::uint64_t> seed,
                                              std::string_view backend) {
    // The checks run in this order: backend name, dim, prior strength, lengths, finite targets and
    // memory estimate. An unknown backend is therefore reported before a zero dim.
    accelerator::BackendSelection selection = select_dense_backend(backend);
    if (dim == 0) throw_invalid_argument("embedding dimension must be positive");
    if (!std::isfinite(support_prior_strength) || !(support_prior_strength > 0.0)) {
        throw_invalid_argument("prior_strength must be positive and finite");
    }
    if (ids.size() != target.size()) throw_invalid_argument("ids and target must have the same length");
    for (const float value : target) {
        if (!std::isfinite(value)) throw_invalid_argument("target values must be finite");
    }
    ensure_fits_in_memory("embedding training", training_bytes(ids.size(), dim, selection.selected != "cpu"));

    std::vector<Entity> entities = aggregate(ids, target);
    std::vector<EmbeddingRow> rows;
    // Without samples there are no rows: the table is empty and answers every id with its
    // fallback.
    if (!entities.empty()) {
        Trainer trainer(std::move(selection), std::move(entities), dim, support_prior_strength,
                        seed.value_or(default_embedding_seed), static_cast<double>(ids.size()));
        for (int iteration = 0; iteration < kIterations; ++iteration) {
            base::check_interrupt();
            trainer.iterate();
        }
        rows = trainer.rows();
        // A prior strength near the largest double overflows the closed-form step (inf / inf);
        // such a table would answer every id with NaN.
        require_finite_fit(std::all_of(rows.begin(), rows.end(),
                                       [](const EmbeddingRow& row) { return accelerator::all_finite_nested(row.values); }),
                           "embedding", "embeddings");
    }
    // The round trip through the artifact computes the checksum, sorts and rechecks the rows, and
    // builds the mean vector the fallback uses.
    return EmbeddingTable::from_artifact(EmbeddingTable::to_artifact(dim, std::move(rows), fallback));
}

}  // namespace ferrolinde::neural
