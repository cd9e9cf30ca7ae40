#pragma once

#include "accelerator/backend.hpp"
#include "json/record.hpp"

// The accelerator's backend selection as the model files and artifacts of every library store it:
// {"requested": ..., "selected": ..., "available": [...]}, read as an object (keys in any order)
// or as an array of the three values ("struct BackendSelection with 3 elements"). The reader
// checks the JSON types only; whoever uses a selection checks its names.
namespace ferrolinde::json {

template <>
struct Codec<accelerator::BackendSelection> {
    using B = accelerator::BackendSelection;
    static constexpr auto record = json::record<B>("BackendSelection", field("requested", &B::requested),
                                                   field("selected", &B::selected), field("available", &B::available));
};

}  // namespace ferrolinde::json
