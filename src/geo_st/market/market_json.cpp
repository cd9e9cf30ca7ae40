// The model text: compact, the 32 keys in declaration order, read back and checked before use.
// Files hold exactly the text, replaced atomically on save.

#include "geo_st/market/market_json.hpp"

#include "geo_st/model_state_checks.hpp"
#include "geo_st/state_file.hpp"

namespace ferrolinde::geo_st {

std::string MarketStructureForecaster::to_json() const { return to_state_text(*this); }

MarketStructureForecaster MarketStructureForecaster::from_json(std::string_view text) {
    return checked_state(from_state_text<MarketStructureForecaster>(text));
}

void MarketStructureForecaster::save_file(const std::string& path) const { detail::replace_file(path, to_json()); }

MarketStructureForecaster MarketStructureForecaster::load_file(const std::string& path) {
    return from_json(detail::read_text_file(path));
}

}  // namespace ferrolinde::geo_st
