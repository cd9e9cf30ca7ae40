/*
 * Thin wrappers that turn the long-short graph transformer's records into JSON text and back
 * through the codecs in the header. The forecaster chooses compact or indented style explicitly,
 * while the shard records go through the shared state-text helpers.
 */
#include "geo_st/lsttn/records_json.hpp"

#include "geo_st/state_file.hpp"

namespace ferrolinde::geo_st::lsttn {

std::string forecaster_json(const PaperGraphTransformerForecaster& forecaster) {
    return json::to_text(forecaster, json::Style::Compact);
}

std::string forecaster_json_indented(const PaperGraphTransformerForecaster& forecaster) {
    return json::to_text(forecaster, json::Style::Indented);
}

PaperGraphTransformerForecaster read_forecaster_json(std::string_view text) {
    // The forecaster reader uses the same state-text reader as the shard records, so its failures
    // take the same form.
    return from_state_text<PaperGraphTransformerForecaster>(text);
}

std::string shared_state_json(const LsttnSharedState& shared) { return to_state_text(shared); }

LsttnSharedState read_shared_state_json(std::string_view text) { return from_state_text<LsttnSharedState>(text); }

std::string shared_round_json(const LsttnSharedRound& round) { return to_state_text(round); }

LsttnSharedRound read_shared_round_json(std::string_view text) { return from_state_text<LsttnSharedRound>(text); }

std::string shard_pair_manifest_json(const LsttnShardPairManifest& manifest) { return to_state_text(manifest); }

LsttnShardPairManifest read_shard_pair_manifest_json(std::string_view text) {
    return from_state_text<LsttnShardPairManifest>(text);
}

}  // namespace ferrolinde::geo_st::lsttn
