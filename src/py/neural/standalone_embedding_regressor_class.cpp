// StandaloneNeuralEmbeddingRegressor: a boosted regressor on learned embeddings of integer ids.
// The object holds one native regressor; fitting, prediction and the artifact files run without
// the interpreter lock on native copies of the arguments. `backend` (None: "cpu") serves the
// embedding training and the booster alike and is reported as given.

#include <string>
#include <utility>

#include "neural/standalone/embedding_regressor.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/embedding_classes.hpp"
#include "py/neural/standalone_arguments.hpp"
#include "py/neural/standalone_artifact_methods.hpp"
#include "py/neural/standalone_classes.hpp"

namespace ferrolinde::py::standalone {

namespace {

using kit::Call;
using kit::Owned;
using neural::StandaloneNeuralEmbeddingRegressor;

StandaloneNeuralEmbeddingRegressor make_regressor(Call& call) {
    const std::uint64_t dim = call.get("dim", kit::to_u64);
    const std::string fallback = call.get("fallback", kit::to_str);
    const auto random_state = call.get("random_state", kit::optional(kit::to_u64));
    const double support_prior_strength = call.get("support_prior_strength", kit::to_f64);
    neural::StandaloneBoosterConfig booster = booster_arguments(call, "learning_rate");
    // This class offers no parent resolution, so a parent_cell fallback is refused here.
    const neural::ArtifactFallbackKind kind = parse_embedding_fallback(fallback, std::nullopt);
    return StandaloneNeuralEmbeddingRegressor::create(dim, kind, random_state, support_prior_strength,
                                                      std::move(booster));
}

Owned fit(StandaloneNeuralEmbeddingRegressor& self, Call& call) {
    const auto ids = call.get("ids", to_u64_list);
    const auto target = call.get("y", kit::to_f64_list);
    const auto dense = call.get("dense", to_optional_dense);
    kit::fit_then_install(self, [&](StandaloneNeuralEmbeddingRegressor& next) { next.fit(ids, target, dense); });
    return Owned::none();
}

Owned predict(const StandaloneNeuralEmbeddingRegressor& self, Call& call) {
    const auto ids = call.get("ids", to_u64_list);
    const auto dense = call.get("dense", to_optional_dense);
    return kit::to_py(kit::without_gil([&] { return self.predict(ids, dense); }));
}

Owned backend(const StandaloneNeuralEmbeddingRegressor& self) { return kit::to_py(self.booster_config().backend); }

}  // namespace

void add_embedding_regressor_class(kit::ModuleBuilder& module) {
    using Regressor = StandaloneNeuralEmbeddingRegressor;
    module.add_class(kit::ClassBuilder<Regressor>("StandaloneNeuralEmbeddingRegressor")
                         .constructor<make_regressor>()
                         .method<fit>("fit", "ids, y, dense=None")
                         .method<predict>("predict", "ids, dense=None")
                         .method<save_artifact_json<Regressor>>("save_artifact_json", "path")
                         .class_method<load_artifact_json<Regressor>>("load_artifact_json", "path")
                         .getter<backend>("backend"));
}

}  // namespace ferrolinde::py::standalone
