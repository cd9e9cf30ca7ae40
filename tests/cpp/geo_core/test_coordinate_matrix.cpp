/*
 * Checks the construction rules of CoordinateMatrix and its JSON round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geo_core/coordinate_matrix.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::expect_serialization_error;

TEST(CoordinateMatrix, Rules) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Huge magnitudes and -0.0 are accepted; only an empty matrix, unequal lengths or a non-finite
    // value is refused.
    EXPECT_EQ(CoordinateMatrix::create({-1e300, 2.5}, {1e300, -0.0}).size(), 2u);
    expect_geo_error([] { CoordinateMatrix::create({}, {}); }, "x and y must have the same positive length");
    expect_geo_error([] { CoordinateMatrix::create({1, 2}, {1, 2, 3}); }, "x and y must have the same positive length");
    // Infinity and NaN in one call give the same finiteness message.
    expect_geo_error([&] { CoordinateMatrix::create({inf, 1}, {0, nan}); }, "coordinates must be finite");
    expect_geo_error([&] { CoordinateMatrix::create({0}, {-inf}); }, "coordinates must be finite");
}

TEST(CoordinateMatrix, Json) {
    const auto matrix = CoordinateMatrix::create({1.0, 0.1, -2.5e-7}, {3.0, 1e21, 0.0}, "EPSG:4326", "site");
    const std::string text = matrix.to_json();
    // Whole numbers are written with ".0", large and small magnitudes in exponent form, and the
    // text parses back to an equal matrix.
    EXPECT_EQ(text, R"({"x":[1.0,0.1,-2.5e-7],"y":[3.0,1e+21,0.0],"crs":"EPSG:4326","id_col":"site"})");
    EXPECT_EQ(CoordinateMatrix::from_json(text), matrix);
    // Input field order does not matter, integers are read as doubles, and absent crs and id_col
    // are written as null.
    const auto bare = CoordinateMatrix::from_json(R"({"y":[2],"x":[1]})");
    EXPECT_EQ(bare.to_json(), R"({"x":[1.0],"y":[2.0],"crs":null,"id_col":null})");
    // A null coordinate is reported as non-finite, not as a parse failure.
    expect_geo_error([] { CoordinateMatrix::from_json(R"({"x":[1,null],"y":[2,3]})"); }, "coordinates must be finite");
    expect_geo_error([] { CoordinateMatrix::from_json(R"({"x":[1],"y":[]})"); },
                     "x and y must have the same positive length");
    expect_serialization_error([] { CoordinateMatrix::from_json(R"({"x":[1]})"); }, "missing field `y`");
    // An array form is read as the struct's four fields, so three elements fail with a length
    // message.
    expect_serialization_error([] { CoordinateMatrix::from_json(R"([[1],[2],null])"); },
                               "invalid length 3, expected struct CoordinateMatrix with 4 elements");
}

}  // namespace
}  // namespace ferrolinde::geo_core
