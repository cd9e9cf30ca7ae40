// Shard rounds: one shard's training round from the coordinator's shared state, the weighted
// reduction of the rounds into the next shared state, and the warm start of a shard model.

#include "geo_st/lsttn/shard_round.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "geo_core/text.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/checkpoint.hpp"
#include "geo_st/lsttn/fingerprint.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/shard_files.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Every refusal in a round or a merge is raised as an invalid-frame error carrying a fixed
// message, and the call never returns.
[[noreturn]] void refuse(std::string_view message) { throw_invalid_frame(std::string(message)); }

// Refuses NaN, both infinities, zero and negatives; it guards the request's objective weight and
// every round weight checked during the merge.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Every round must average element for element with the reference: arrays of other lengths can
// only come from a damaged or hand-made round text.
bool same_layout(const LsttnSharedState& reference, const LsttnSharedState& shared) {
    // The version and both fingerprints must match before any length is compared, so rounds from
    // different architectures are refused even when their segment sizes happen to agree.
    if (shared.version != reference.version || shared.architecture_fingerprint != reference.architecture_fingerprint ||
        shared.backbone_fingerprint != reference.backbone_fingerprint ||
        shared.segments.size() != reference.segments.size()) {
        return false;
    }
    for (std::size_t index = 0; index < reference.segments.size(); ++index) {
        const LsttnSharedSegment& expected = reference.segments[index];
        const LsttnSharedSegment& segment = shared.segments[index];
        // Only lengths are compared here; differing values are expected, since they are what the
        // merge averages.
        if (segment.parameters.size() != expected.parameters.size() ||
            segment.first_moment.size() != expected.first_moment.size() ||
            segment.second_moment.size() != expected.second_moment.size()) {
            return false;
        }
    }
    return true;
}

// result[t] = Σ_k (x_k[t] × w_k) / W in round order: a product and a division per term, the terms
// added left to right from the first round's, so the merge is one fixed sum whatever the threads.
void weighted_mean(std::vector<double>& result, const std::vector<const std::vector<double>*>& sources,
                   const std::vector<double>& weights, double total) {
    // The first round writes every element instead of adding to it, so result needs no clearing
    // first. For example, values 2 and 4 with weights 1 and 3 and a total of 4 give 2×1/4 + 4×3/4
    // = 0.5 + 3 = 3.5.
    for (std::size_t t = 0; t < result.size(); ++t) result[t] = ((*sources[0])[t] * weights[0]) / total;
    // Indexing each source up to result.size() relies on same_layout having proven every segment
    // array the same length as the reference's.
    for (std::size_t round = 1; round < sources.size(); ++round) {
        const std::vector<double>& values = *sources[round];
        for (std::size_t t = 0; t < result.size(); ++t) result[t] += (values[t] * weights[round]) / total;
    }
}

}  // namespace

LsttnShardPhase parse_lsttn_shard_phase(std::string_view text) {
    if (text == "both") return LsttnShardPhase::Both;
    if (text == "pretrain") return LsttnShardPhase::Pretrain;
    if (text == "supervised") return LsttnShardPhase::Supervised;
    if (text == "local_adaptation") return LsttnShardPhase::LocalAdaptation;
    throw_invalid_frame(fmt::format("unknown LSTTN shard training phase {}", geo_core::debug_quoted(text)));
}

// Only JSON reader errors are converted to InvalidFrame; any other exception from deserialising
// passes through unchanged.
LsttnShardIdentity parse_lsttn_shard_identity(std::string_view text) {
    try {
        return deserialize_lsttn_shard_identity(text);
    } catch (const json::JsonError& error) {
        throw_invalid_frame(fmt::format("invalid LSTTN shard identity: {}", error.message()));
    }
}

// All checks that need no training come first: the weight, the phase, the identity and the
// checkpoint path. A bad request therefore fails before any time is spent fitting.
LsttnShardRoundResult lsttn_shard_round(const PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
                                        const ShardRoundRequest& request) {
    if (!finite_positive(request.objective_weight)) refuse(messages::kObjectiveWeight);
    const LsttnShardPhase phase = parse_lsttn_shard_phase(request.phase);
    LsttnShardIdentity identity = parse_lsttn_shard_identity(request.identity_json);
    // A round always checkpoints: an empty path would fail only after the training.
    if (request.checkpoint_path.empty()) refuse(messages::kEmptyCheckpointPath);

    FitOptions options;
    std::uint64_t base_hash = 0;
    // When the path is absent or is not a regular file, the round has no base, and base_hash stays
    // 0 in the record.
    if (is_regular_file(request.shared_state_path)) {
        // The hash is taken over the bytes that are parsed, so the round names exactly its base.
        const std::string bytes = read_file_bytes(request.shared_state_path);
        base_hash = lsttn_artifact_hash(bytes);
        options.base_shared_state = read_shared_state_json(bytes);
        check_shared_state_values(*options.base_shared_state);
    }
    options.checkpoint_path = request.checkpoint_path;
    // The fit continues from the model's current trainable state when it has one; otherwise no
    // warm state is passed.
    if (model.trainable_state) options.warm_state = *model.trainable_state;
    options.phase = phase;
    options.normalization = request.normalization;
    // The shard id is copied before the identity is moved into the options, because the moved-from
    // string can no longer be relied on.
    const std::string shard_id = identity.node_registry_fingerprint;
    options.identity = std::move(identity);
    // The model is a const reference, so training yields a separate model and the caller's model
    // is left as it was.
    LsttnShardRoundResult result{model.trained_with_options(frame, std::move(options)), {}};
    const PaperGraphTransformerForecaster& trained = result.model;
    // Without a trainable state there is no shared state to report, so the round is refused as not
    // fitted.
    if (!trained.trainable_state) throw GeoStError::not_fit();

    LsttnSharedRound round;
    round.shard_id = shard_id;
    round.objective_weight = request.objective_weight;
    round.base_shared_hash = base_hash;
    // The record carries the trained model's own target mean and scale, and the merge refuses
    // rounds whose values differ.
    round.shared =
        LsttnSharedState::from_trainable_state(*trained.trainable_state, trained.target_mean, trained.target_scale);
    result.round_json = shared_round_json(round);
    return result;
}

std::string run_lsttn_shard_round(PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
                                  const ShardRoundRequest& request) {
    LsttnShardRoundResult result = lsttn_shard_round(model, frame, request);
    // The model is replaced only after the round has returned, so any exception from checking or
    // training leaves it unchanged.
    model = std::move(result.model);
    return std::move(result.round_json);
}

std::string reduce_lsttn_shard_rounds(const std::vector<std::string>& texts, std::uint64_t expected_base_hash) {
    // An empty list is refused before any parsing, so the merge always has at least one reference
    // round.
    if (texts.empty()) refuse(messages::kNoRounds);
    std::vector<LsttnSharedRound> rounds;
    rounds.reserve(texts.size());
    for (const std::string& text : texts) {
        rounds.push_back(read_shared_round_json(text));
        check_shared_state_values(rounds.back().shared);
    }
    for (const LsttnSharedRound& round : rounds) {
        // One stale version, a foreign base or a non-positive weight in any round refuses the
        // whole merge.
        if (round.version != kSharedRoundVersion || round.base_shared_hash != expected_base_hash ||
            !finite_positive(round.objective_weight)) {
            refuse(messages::kFrozenBase);
        }
    }
    // std::string compares its bytes as unsigned values, a shorter prefix first.
    std::stable_sort(rounds.begin(), rounds.end(),
                     [](const LsttnSharedRound& a, const LsttnSharedRound& b) { return a.shard_id < b.shard_id; });
    // After sorting, equal ids are neighbours, so one pass over adjacent pairs finds them; for
    // example, ids a, b, b are refused at index 2.
    for (std::size_t index = 1; index < rounds.size(); ++index) {
        if (rounds[index].shard_id == rounds[index - 1].shard_id) refuse(messages::kDuplicateShards);
    }
    const LsttnSharedState& reference = rounds.front().shared;
    for (const LsttnSharedRound& round : rounds) {
        if (!same_layout(reference, round.shared)) refuse(messages::kRoundArchitecture);
    }
    // Rounds normalised differently hold parameters in different units: their mean would fit none.
    for (const LsttnSharedRound& round : rounds) {
        const LsttnSharedState& shared = round.shared;
        // The values are compared exactly, with no tolerance, so a scale that differs only in its
        // last bit is still refused.
        if (!(shared.target_mean == reference.target_mean && shared.target_scale == reference.target_scale)) {
            refuse(messages::kRoundNormalizations);
        }
    }
    // The weights are collected in sorted order so that weights[k] belongs to the same round as
    // sources[k].
    std::vector<double> weights;
    double total = 0.0;
    for (const LsttnSharedRound& round : rounds) {
        weights.push_back(round.objective_weight);
        total += round.objective_weight;
    }
    // Each weight is finite, but their sum can overflow; for example, two weights of 1e308 give
    // infinity. Because every weight is positive, the total is never zero.
    if (!std::isfinite(total)) refuse(messages::kRoundWeightSum);

    // Copying the reference makes each merged array the right length already, so weighted_mean
    // overwrites it in place.
    LsttnSharedState merged = reference;
    std::vector<const std::vector<double>*> sources(rounds.size());
    for (std::size_t index = 0; index < merged.segments.size(); ++index) {
        // Parameters and both optimizer moments of each segment are averaged with the same weights
        // and in the same round order.
        for (auto member : {&LsttnSharedSegment::parameters, &LsttnSharedSegment::first_moment,
                            &LsttnSharedSegment::second_moment}) {
            for (std::size_t round = 0; round < rounds.size(); ++round) {
                sources[round] = &(rounds[round].shared.segments[index].*member);
            }
            weighted_mean(merged.segments[index].*member, sources, weights, total);
        }
    }
    return shared_state_json(merged);
}

void PaperGraphTransformerForecaster::prepare_shard_warm_start(std::string_view identity_json) {
    const LsttnShardIdentity identity = parse_lsttn_shard_identity(identity_json);
    // The identity is parsed and its policy computed before the fitted check, so a malformed
    // identity is reported even on an unfitted model.
    const std::uint64_t policy = lsttn_warm_start_policy_fingerprint(&identity);
    if (!trainable_state) throw GeoStError::not_fit();
    TrainableGraphTransformerState& state = *trainable_state;
    // A model fitted without an identity has no policy (0) and never warm-starts a shard.
    if (state.warm_start_policy_fingerprint == 0 || state.warm_start_policy_fingerprint != policy) {
        refuse(messages::kWarmStartMismatch);
    }
    // The parameters are kept while both moments, every step counter and the data fingerprint are
    // reset, so the first shard round starts a new optimizer history from the warm weights. The
    // normalisation falls back to scale 1 and zero at 0 until a shared state supplies its own.
    std::fill(state.first_moment.begin(), state.first_moment.end(), 0.0);
    std::fill(state.second_moment.begin(), state.second_moment.end(), 0.0);
    state.shard_data_fingerprint = 0;
    state.steps = 0;
    state.shared_steps = 0;
    state.local_steps = 0;
    state.target_scale = 1.0;
    state.normalized_zero = 0.0;
}

}  // namespace ferrolinde::geo_st::lsttn
