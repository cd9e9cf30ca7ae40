/*
 * Registers the score, conformal and scenario functions of the probabilistic family, in that
 * order.
 */
#include "py/prob/family.hpp"

namespace ferrolinde::py {

void register_prob(kit::ModuleBuilder& module) {
    prob_family::register_score_functions(module);
    prob_family::register_conformal_functions(module);
    prob_family::register_scenario_functions(module);
}

}  // namespace ferrolinde::py
