/*
 * Renders backtest diagnostics as compact JSON through the codec records in the header.
 */
#include "geo_st/records_json.hpp"

namespace ferrolinde::geo_st {

std::string backtest_diagnostics_json(const GraphBacktestDiagnostics& diagnostics) {
    return json::to_text(diagnostics, json::Style::Compact);
}

}  // namespace ferrolinde::geo_st
