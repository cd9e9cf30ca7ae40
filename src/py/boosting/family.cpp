/*
 * Registers the four boosting classes on the module, regressor first and quantile set last.
 */
#include "py/boosting/family.hpp"

namespace ferrolinde::py {

void register_boosting(kit::ModuleBuilder& module) {
    boosting::register_regressor(module);
    boosting::register_classifier(module);
    boosting::register_ranker(module);
    boosting::register_quantile_set(module);
}

}  // namespace ferrolinde::py
