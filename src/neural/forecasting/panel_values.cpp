/*
 * Turns a span of doubles or a vector of strings into a JSON array of the same length and order,
 * reserving the array once before each element is copied in.
 */
#include "neural/forecasting/panel_values.hpp"

namespace ferrolinde::neural {

json::Value number_array(std::span<const double> values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (const double value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

json::Value text_array(const std::vector<std::string>& values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (const std::string& value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

}  // namespace ferrolinde::neural
