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
    return from_state_text<PaperGraphTransformerForecaster>(text);
}

}  // namespace ferrolinde::geo_st::lsttn
