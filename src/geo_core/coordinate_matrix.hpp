#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_core {

// One planar or geographic coordinate pair per row (no range is imposed: values need not be valid
// longitudes and latitudes), with unexamined notes of the coordinate reference system and of the
// column that identifies the rows.
class CoordinateMatrix {
public:
    struct Fields {
        std::vector<double> x;
        std::vector<double> y;
        std::optional<std::string> crs;
        std::optional<std::string> id_col;

        bool operator==(const Fields&) const = default;
    };

    // Rules in order: "x and y must have the same positive length", "coordinates must be finite"
    // (x tested before y).
    static CoordinateMatrix create(std::vector<double> x, std::vector<double> y,
                                   std::optional<std::string> crs = std::nullopt,
                                   std::optional<std::string> id_col = std::nullopt);

    // {"x":[...],"y":[...],"crs":...,"id_col":...}; reader failures are Serialization errors,
    // then the rules of `create` apply.
    static CoordinateMatrix from_json(std::string_view text);
    std::string to_json() const;

    const std::vector<double>& x() const noexcept { return fields_.x; }
    const std::vector<double>& y() const noexcept { return fields_.y; }
    const std::optional<std::string>& crs() const noexcept { return fields_.crs; }
    const std::optional<std::string>& id_col() const noexcept { return fields_.id_col; }
    // The number of coordinate pairs.
    std::size_t size() const noexcept { return fields_.x.size(); }
    const Fields& fields() const noexcept { return fields_; }

    bool operator==(const CoordinateMatrix&) const = default;

private:
    explicit CoordinateMatrix(Fields fields) : fields_(std::move(fields)) {}
    static CoordinateMatrix validated(Fields fields);

    Fields fields_;
};

}  // namespace ferrolinde::geo_core
