/*
 * Registers both embedding classes on one module, NeuralEmbeddingFeatures first and the node2vec
 * encoder second.
 */
#include "py/families.hpp"
#include "py/neural/embedding_classes.hpp"

namespace ferrolinde::py {

void register_embeddings(kit::ModuleBuilder& module) {
    register_neural_embedding_features(module);
    register_node2vec_encoder(module);
}

}  // namespace ferrolinde::py
