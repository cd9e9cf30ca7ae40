#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace ferrolinde::geo_st {

// The checks a model state read from JSON passes before it can be used: the configuration's own
// rules, and for a fitted state every shape, bound and scale its forecast relies on. A failure is
// InvalidFrame "invalid {model} state: {detail}"; the readers report it as a serialization error.
class StateCheck {
public:
    explicit StateCheck(std::string_view model) : model_(model) {}

    [[noreturn]] void fail(std::string_view detail) const;

    // Runs `check`, reporting its InvalidFrame message as a detail of this state.
    template <class Check>
    void run(Check&& check) const {
        try {
            check();
        } catch (const GeoStError& error) {
            if (error.kind() != GeoStError::Kind::InvalidFrame) throw;
            fail(error.detail());
        }
    }

    // The CSR invariants over `nodes` nodes ("{name}: {rule}").
    void adjacency(const CsrAdjacency& graph, std::size_t nodes, std::string_view name) const;

    // At least one trained step, one weight row and one intercept per step, rows of `width`
    // values, every value finite.
    void readouts(std::uint64_t horizon, const Rows& weights, std::span<const double> intercepts,
                  std::uint64_t width) const;

    // `rows` rows of `columns` finite values.
    void matrix(const Rows& values, std::uint64_t rows, std::uint64_t columns, std::string_view name) const;

    // More than `fewer_than` rows of `nodes` finite values.
    void history(const Rows& values, std::uint64_t fewer_than, std::size_t nodes) const;

    // Finite values.
    void finite(std::span<const double> values, std::string_view name) const;

    // A finite mean and a finite, positive scale.
    void scaling(double mean, double scale) const;

private:
    std::string_view model_;
};

// Turns the InvalidFrame of a state check into the serialization error of the reader that read
// the state, so that every refused document reads "serialization error: ...".
template <class Model>
Model checked_state(Model model) {
    try {
        model.check_state();
    } catch (const GeoStError& error) {
        if (error.kind() != GeoStError::Kind::InvalidFrame) throw;
        throw GeoStError::serialization(error.detail());
    }
    return model;
}

}  // namespace ferrolinde::geo_st
