/*
 * Builds, for each row, the additive terms that make up a boosted model's prediction: for a
 * classifier over a range of rows, and for a regressor at one row. The initial values come first,
 * then learning_rate × each tree's value at the row, in model order.
 */
#include "core/predictors/row_addends.hpp"

#include "base/parallel.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

std::vector<std::vector<float>> classifier_row_addends(const ClassifierModel& model, const FeatureMatrix& x,
                                                       std::size_t begin, std::size_t end) {
    // Width is one term per init margin plus one per tree of every iteration; for example, 3
    // margins and 10 iterations of 3 trees give 33 terms.
    std::size_t width = model.init_margins.size();
    for (const auto& iteration : model.trees) width += iteration.size();
    // Offsets 0 to end-begin-1 map to rows begin to end-1, with 1024 rows per task.
    return base::parallel_map<std::vector<float>>(end - begin, 1024, [&](std::size_t offset) {
        const std::size_t row = begin + offset;
        std::vector<float> terms;
        terms.reserve(width);
        for (double margin : model.init_margins) terms.push_back(static_cast<float>(margin));
        for (const auto& iteration : model.trees) {
            for (const auto& tree : iteration) {
                // The product is formed in double and only then narrowed to float.
                terms.push_back(static_cast<float>(model.learning_rate * tree.root.predict_matrix_row(x, row)));
            }
        }
        return terms;
    });
}

std::vector<double> regressor_row_addends(const Model& model, const FeatureMatrix& x, std::size_t row) {
    std::vector<double> terms;
    terms.reserve(model.trees.size() + 1);
    terms.push_back(model.init_prediction);
    for (const auto& tree : model.trees) terms.push_back(model.learning_rate * tree.root.predict_matrix_row(x, row));
    return terms;
}

}  // namespace ferrolinde::core
