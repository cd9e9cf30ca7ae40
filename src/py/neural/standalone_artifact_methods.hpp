#pragma once

// save_artifact_json and the class method load_artifact_json of the standalone models, over any
// model that writes and reads its own artifact file: both run without the interpreter lock.

#include <string>

#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::standalone {

template <class Model>
kit::Owned save_artifact_json(const Model& self, kit::Call& call) {
    const std::string path = call.get("path", kit::to_str);
    kit::without_gil([&] { self.save_artifact_file(path); });
    return kit::Owned::none();
}

template <class Model>
kit::Owned load_artifact_json(kit::Call& call) {
    const std::string path = call.get("path", kit::to_str);
    return kit::wrap(kit::without_gil([&] { return Model::load_artifact_file(path); }));
}

}  // namespace ferrolinde::py::standalone
