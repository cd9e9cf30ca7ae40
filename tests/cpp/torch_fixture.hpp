#pragma once

// Readers of the committed torch reference fixtures (tests/fixtures/torch/, written by the script
// there). Torch is never needed to run the tests: they only read these JSON files.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/file.hpp"
#include "json/json.hpp"

namespace torch_fixture {

using ferrolinde::json::Value;

inline Value load(std::string_view name) {
    return ferrolinde::json::parse(
        ferrolinde::json::read_file_text(std::string(FERROLINDE_TEST_FIXTURES) + "/torch/" + std::string(name)));
}

inline const Value& at(const Value& value, std::string_view key) {
    const Value* member = value.find(key);
    if (member == nullptr) throw std::runtime_error("torch fixture lacks the key " + std::string(key));
    return *member;
}

inline double number(const Value& value) {
    switch (value.type()) {
        case Value::Type::Unsigned:
            return static_cast<double>(value.as_unsigned());
        case Value::Type::Signed:
            return static_cast<double>(value.as_signed());
        default:
            return value.as_float();
    }
}

inline std::uint64_t count(const Value& value, std::string_view key) { return at(value, key).as_unsigned(); }

inline std::vector<double> numbers(const Value& value) {
    std::vector<double> out;
    for (const Value& item : value.as_array()) out.push_back(number(item));
    return out;
}

inline std::vector<std::vector<double>> rows(const Value& value) {
    std::vector<std::vector<double>> out;
    for (const Value& item : value.as_array()) out.push_back(numbers(item));
    return out;
}

inline std::vector<std::vector<std::vector<double>>> cubes(const Value& value) {
    std::vector<std::vector<std::vector<double>>> out;
    for (const Value& item : value.as_array()) out.push_back(rows(item));
    return out;
}

// The fixtures' parameter grid: splitmix64 of seed + (block << 32) + index, its top byte mapped to a
// multiple of 1/256 in [-0.5, 0.5), which every float format holds exactly.
inline double grid_value(std::uint64_t seed, std::uint64_t block, std::uint64_t index) {
    std::uint64_t z = seed + (block << 32) + index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 56) - 128.0) / 256.0;
}

// Every value within `tolerance` (absolute plus relative), reporting the worst entry.
inline void expect_close(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                         const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t index = 0; index < actual.size(); ++index) {
        EXPECT_NEAR(actual[index], expected[index], tolerance * (1.0 + std::abs(expected[index])))
            << what << " entry " << index;
    }
}

}  // namespace torch_fixture
