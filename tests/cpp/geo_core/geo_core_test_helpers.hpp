#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/split_manifest.hpp"

namespace ferrolinde::geo_core::testing {

// Runs `body` and expects a GeoCoreError of `kind` whose display text is `message`.
template <class Body>
void expect_geo_error(Body&& body, const std::string& message,
                      GeoCoreError::Kind kind = GeoCoreError::Kind::InvalidInput) {
    try {
        std::forward<Body>(body)();
        ADD_FAILURE() << "expected GeoCoreError \"" << message << "\"";
    } catch (const GeoCoreError& error) {
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.kind(), kind);
    }
}

// Expects a Serialization error whose display text begins with "serialization failed: " + prefix.
template <class Body>
void expect_serialization_error(Body&& body, const std::string& prefix) {
    try {
        std::forward<Body>(body)();
        ADD_FAILURE() << "expected a serialization error starting with \"" << prefix << "\"";
    } catch (const GeoCoreError& error) {
        EXPECT_EQ(error.kind(), GeoCoreError::Kind::Serialization);
        EXPECT_EQ(std::string(error.what()).rfind("serialization failed: " + prefix, 0), 0u) << error.what();
    }
}

inline SplitMetadata metadata(std::uint64_t row_count, std::optional<std::uint64_t> seed = std::nullopt) {
    return SplitMetadata::create("sha256:abc", "EPSG:3857", "v1", {{"numpy", "2.0"}}, seed, row_count);
}

}  // namespace ferrolinde::geo_core::testing
