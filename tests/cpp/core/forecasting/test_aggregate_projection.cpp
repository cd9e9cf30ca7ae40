#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/aggregate_projection.hpp"
#include "core/forecasting/normal_equations.hpp"
#include "core/forecasting/reconciliation.hpp"

namespace ferrolinde::core {
namespace {

using Square = std::vector<std::vector<double>>;

// The reconciliation's dense route written out step by step for small hierarchies: the node
// precision P (diagonal for ols / wls, the inverse of the shrunk covariance for min_trace, column
// by column), the normal matrix S' P S, then per step the right-hand side S' P y solved by the
// normal-equation solver, and S b.
ForecastRows dense_route(const ForecastHierarchy& hierarchy, const ForecastRows& forecasts, const Square& precision) {
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = hierarchy.bottom_count();
    const auto& rows = hierarchy.summing_rows();
    Square normal(m, std::vector<double>(m, 0.0));
    for (std::size_t u = 0; u < n; ++u) {
        for (std::size_t v = 0; v < n; ++v) {
            const double p = precision[u][v];
            if (p == 0.0) continue;
            for (const SummingEntry& a : rows[u].entries) {
                for (const SummingEntry& b : rows[v].entries) normal[a.column][b.column] += (a.weight * p) * b.weight;
            }
        }
    }
    const std::size_t steps = forecasts.front().size();
    ForecastRows result(n, std::vector<double>(steps));
    for (std::size_t step = 0; step < steps; ++step) {
        std::vector<double> rhs(m, 0.0);
        for (std::size_t u = 0; u < n; ++u) {
            double z = 0.0;
            for (std::size_t v = 0; v < n; ++v) z += precision[u][v] * forecasts[v][step];
            for (const SummingEntry& a : rows[u].entries) rhs[a.column] += a.weight * z;
        }
        const std::vector<double> bottom = solve_reconciliation_normal_equations(normal, rhs);
        const std::vector<double> nodes = hierarchy.aggregate_bottom(bottom);
        for (std::size_t node = 0; node < n; ++node) result[node][step] = nodes[node];
    }
    return result;
}

Square diagonal_precision(const std::vector<double>& variances) {
    Square precision(variances.size(), std::vector<double>(variances.size(), 0.0));
    for (std::size_t node = 0; node < variances.size(); ++node) precision[node][node] = 1.0 / variances[node];
    return precision;
}

// The shrunk sample covariance W.
Square min_trace_covariance(const ForecastRows& residuals, double shrinkage) {
    const std::size_t n = residuals.size();
    const std::size_t t_count = residuals.front().size();
    ForecastRows centred = residuals;
    for (auto& row : centred) {
        double mean = 0.0;
        for (const double value : row) mean += value;
        mean /= static_cast<double>(t_count);
        for (double& value : row) value -= mean;
    }
    Square shrunk(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t t = 0; t < t_count; ++t) sum += centred[i][t] * centred[j][t];
            shrunk[i][j] = sum / static_cast<double>(t_count - 1) * (i == j ? 1.0 : 1.0 - shrinkage);
        }
    }
    return shrunk;
}

Square min_trace_precision(const ForecastRows& residuals, double shrinkage) {
    const std::size_t n = residuals.size();
    const Square shrunk = min_trace_covariance(residuals, shrinkage);
    Square precision(n, std::vector<double>(n));
    for (std::size_t column = 0; column < n; ++column) {
        std::vector<double> unit(n, 0.0);
        unit[column] = 1.0;
        const std::vector<double> x = solve_reconciliation_normal_equations(shrunk, unit);
        for (std::size_t row = 0; row < n; ++row) precision[row][column] = x[row];
    }
    return precision;
}

// Shapes of hierarchy: node lists (id, parent) before any reordering.
std::vector<HierarchyNode> hierarchy_nodes(const std::string& shape, std::mt19937_64& generator) {
    std::vector<HierarchyNode> nodes;
    const auto add = [&](std::string id, std::optional<std::string> parent) {
        nodes.push_back(HierarchyNode{std::move(id), std::move(parent)});
    };
    std::uniform_int_distribution<int> leaves(2, 7);
    if (shape == "two_levels" || shape == "shuffled") {
        add("total", std::nullopt);
        for (int region = 0; region < 5; ++region) {
            const std::string name = "r" + std::to_string(region);
            add(name, "total");
            const int count = leaves(generator);
            for (int leaf = 0; leaf < count; ++leaf) add(name + "l" + std::to_string(leaf), name);
        }
    } else if (shape == "ragged") {
        add("total", std::nullopt);
        add("lone", "total");
        for (int region = 0; region < 3; ++region) {
            const std::string name = "r" + std::to_string(region);
            add(name, "total");
            for (int sub = 0; sub < region + 1; ++sub) {
                const std::string inner = name + "s" + std::to_string(sub);
                add(inner, name);
                const int count = leaves(generator);
                for (int leaf = 0; leaf < count; ++leaf) add(inner + "l" + std::to_string(leaf), inner);
            }
        }
    } else if (shape == "forest") {
        add("single", std::nullopt);
        for (int root = 0; root < 3; ++root) {
            const std::string name = "root" + std::to_string(root);
            add(name, std::nullopt);
            const int count = leaves(generator);
            for (int leaf = 0; leaf < count; ++leaf) add(name + "l" + std::to_string(leaf), name);
        }
    } else {  // "chain": more aggregates than bottom nodes
        add("c0", std::nullopt);
        for (int depth = 1; depth < 6; ++depth) add("c" + std::to_string(depth), "c" + std::to_string(depth - 1));
        add("c6", "c4");
    }
    if (shape == "shuffled") std::shuffle(nodes.begin(), nodes.end(), generator);
    return nodes;
}

struct Problem {
    ForecastHierarchy hierarchy;
    ForecastRows forecasts;
    ForecastRows residuals;
    std::vector<double> variances;
};

// Base forecasts near a coherent truth of about 50, residuals with a shock common to every node.
Problem problem(const std::string& shape, std::uint64_t seed, std::size_t steps, std::size_t t_count) {
    std::mt19937_64 generator(seed);
    ForecastHierarchy hierarchy = ForecastHierarchy::create(hierarchy_nodes(shape, generator));
    const std::size_t n = hierarchy.node_count();
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.5, 4.0);
    ForecastRows forecasts(n, std::vector<double>(steps));
    for (auto& row : forecasts) {
        for (double& value : row) value = 50.0 + 5.0 * normal(generator);
    }
    ForecastRows residuals(n, std::vector<double>(t_count));
    std::vector<double> common(t_count);
    for (double& value : common) value = normal(generator);
    for (auto& row : residuals) {
        const double scale = uniform(generator);
        for (std::size_t t = 0; t < t_count; ++t) row[t] = scale * normal(generator) + common[t];
    }
    std::vector<double> variances(n);
    for (double& value : variances) value = uniform(generator);
    return Problem{std::move(hierarchy), std::move(forecasts), std::move(residuals), std::move(variances)};
}

ForecastRows reconcile(const Problem& p, ReconciliationMethod method) {
    return reconcile_hierarchy(HierarchyReconciler::create(p.hierarchy, std::move(method), "cpu"), p.forecasts);
}

template <class Body>
void expect_singular(Body&& body) {
    try {
        body();
        ADD_FAILURE() << "not refused";
    } catch (const CoreError& error) {
        EXPECT_EQ(error.detail(), "reconciliation normal equations are singular");
    }
}

// Differences relative to the larger of |b| and `floor` (the scale of the values).
double largest_relative_difference(const ForecastRows& a, const ForecastRows& b, double floor = 1.0) {
    double largest = 0.0;
    for (std::size_t row = 0; row < a.size(); ++row) {
        for (std::size_t step = 0; step < a[row].size(); ++step) {
            largest = std::max(largest, std::abs(a[row][step] - b[row][step]) / std::max(floor, std::abs(b[row][step])));
        }
    }
    return largest;
}

struct ShapeCase {
    std::string shape;
    std::size_t t_count;
};

class AggregateProjection : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AggregateProjection, MatchesTheDenseRouteForEveryMethod) {
    const ShapeCase& c = GetParam();
    const Problem p = problem(c.shape, 17, 4, c.t_count);
    const std::vector<double> ones(p.hierarchy.node_count(), 1.0);
    EXPECT_LT(largest_relative_difference(reconcile(p, OlsReconciliation{}),
                                          dense_route(p.hierarchy, p.forecasts, diagonal_precision(ones))),
              1e-12);
    EXPECT_LT(largest_relative_difference(reconcile(p, WlsReconciliation{p.variances}),
                                          dense_route(p.hierarchy, p.forecasts, diagonal_precision(p.variances))),
              1e-12);
    for (const double shrinkage : {0.05, 0.5, 1.0}) {
        const ForecastRows reconciled = reconcile(p, MinTraceReconciliation{p.residuals, shrinkage});
        const ForecastRows expected =
            dense_route(p.hierarchy, p.forecasts, min_trace_precision(p.residuals, shrinkage));
        EXPECT_LT(largest_relative_difference(reconciled, expected), 1e-10) << shrinkage;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AggregateProjection,
                         // Fewer residual columns than aggregates (two_levels 4, shuffled 3, ragged 5,
                         // chain 3) take the rank-T correction; the others the aggregate system.
                         ::testing::Values(ShapeCase{"two_levels", 12}, ShapeCase{"two_levels", 80},
                                           ShapeCase{"two_levels", 4}, ShapeCase{"shuffled", 12},
                                           ShapeCase{"shuffled", 3}, ShapeCase{"ragged", 30}, ShapeCase{"ragged", 5},
                                           ShapeCase{"forest", 9}, ShapeCase{"chain", 5}, ShapeCase{"chain", 3}),
                         [](const auto& info) { return info.param.shape + "_" + std::to_string(info.param.t_count); });

// The projection in its constrained form y - W U (U' W U)^-1 U' y, with U' = [I, -A] built densely
// from the summing rows: defined whenever U' W U is invertible, also for a singular W.
ForecastRows constrained_route(const ForecastHierarchy& hierarchy, const ForecastRows& forecasts, const Square& w) {
    const std::size_t n = hierarchy.node_count();
    std::vector<std::vector<double>> u;  // rows of U' (one per aggregate), n wide
    for (std::size_t node = 0; node < n; ++node) {
        if (hierarchy.bottom_column(node)) continue;
        std::vector<double> row(n, 0.0);
        row[node] = 1.0;
        for (const SummingEntry& entry : hierarchy.summing_rows()[node].entries) row[hierarchy.bottom()[entry.column]] = -1.0;
        u.push_back(std::move(row));
    }
    const std::size_t a = u.size();
    Square wu(n, std::vector<double>(a, 0.0));  // W U
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < a; ++k) {
            for (std::size_t j = 0; j < n; ++j) wu[i][k] += w[i][j] * u[k][j];
        }
    }
    Square system(a, std::vector<double>(a, 0.0));
    for (std::size_t k = 0; k < a; ++k) {
        for (std::size_t l = 0; l < a; ++l) {
            for (std::size_t i = 0; i < n; ++i) system[k][l] += u[k][i] * wu[i][l];
        }
    }
    ForecastRows result = forecasts;
    for (std::size_t step = 0; step < forecasts.front().size(); ++step) {
        std::vector<double> gap(a, 0.0);
        for (std::size_t k = 0; k < a; ++k) {
            for (std::size_t i = 0; i < n; ++i) gap[k] += u[k][i] * forecasts[i][step];
        }
        const std::vector<double> z = solve_reconciliation_normal_equations(system, gap);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < a; ++k) result[i][step] -= wu[i][k] * z[k];
        }
    }
    return result;
}

// Unshrunk, W = X X' / (T - 1) has rank at most T - 1 and so has U' W U: with more aggregates than
// T - 1 it is refused; with fewer it is solved, also where W itself is singular (fewer columns than
// nodes), and equals the constrained form (and the dense route where W is invertible).
TEST(AggregateProjection, UnshrunkCovarianceNeedsMoreColumnsThanAggregates) {
    const Problem few = problem("two_levels", 3, 2, 6);
    const std::size_t n = few.hierarchy.node_count();
    ASSERT_EQ(n - few.hierarchy.bottom_count(), 6u);
    expect_singular([&] { reconcile(few, MinTraceReconciliation{few.residuals, 0.0}); });
    const Problem between = problem("two_levels", 3, 2, 12);
    ASSERT_LT(12u, n);
    EXPECT_LT(largest_relative_difference(
                  reconcile(between, MinTraceReconciliation{between.residuals, 0.0}),
                  constrained_route(between.hierarchy, between.forecasts, min_trace_covariance(between.residuals, 0.0))),
              1e-9);
    const Problem many = problem("two_levels", 3, 2, n + 1);
    const ForecastRows reconciled = reconcile(many, MinTraceReconciliation{many.residuals, 0.0});
    EXPECT_LT(largest_relative_difference(reconciled, dense_route(many.hierarchy, many.forecasts,
                                                                  min_trace_precision(many.residuals, 0.0))),
              1e-9);
    EXPECT_LT(largest_relative_difference(
                  reconciled, constrained_route(many.hierarchy, many.forecasts, min_trace_covariance(many.residuals, 0.0))),
              1e-9);
}

// The outcome of a call: the reconciled rows or the refusal's message.
using Outcome = std::variant<ForecastRows, std::string>;

template <class Body>
Outcome outcome_of(Body&& body) {
    try {
        return body();
    } catch (const CoreError& error) {
        return error.detail();
    }
}

void expect_same_outcome(const Outcome& actual, const Outcome& expected, double scale) {
    ASSERT_EQ(actual.index(), expected.index()) << "scale " << scale;
    if (const auto* message = std::get_if<std::string>(&expected)) {
        EXPECT_EQ(std::get<std::string>(actual), *message) << "scale " << scale;
    } else {
        EXPECT_LT(largest_relative_difference(std::get<ForecastRows>(actual), std::get<ForecastRows>(expected), scale), 1e-9)
            << "scale " << scale;
    }
}

ForecastRows scaled(ForecastRows rows, double scale) {
    for (auto& row : rows) {
        for (double& value : row) value *= scale;
    }
    return rows;
}

// Forecasts, residuals and variances scaled together from 1e-6 to 1e9: the result scales with them
// (the projection does not depend on the scale of W), and a refusal comes at every scale or at none.
// With 60 residual columns the ragged hierarchy has more columns than nodes (unshrunk min_trace
// runs densely) and than aggregates (the aggregate system); with 4 the two-level one has fewer
// than either (unshrunk min_trace is refused, shrunk it takes the rank-T correction).
TEST(AggregateProjection, ScalingTheInputsScalesTheResult) {
    std::size_t refused = 0;
    std::size_t accepted = 0;
    for (const ShapeCase& c : {ShapeCase{"ragged", 60}, ShapeCase{"two_levels", 4}}) {
        const Problem p = problem(c.shape, 5, 3, c.t_count);
        const std::vector<ReconciliationMethod> methods = {
            OlsReconciliation{}, WlsReconciliation{p.variances}, MinTraceReconciliation{p.residuals, 0.0},
            MinTraceReconciliation{p.residuals, 0.3}, MinTraceReconciliation{p.residuals, 1.0}};
        for (const ReconciliationMethod& method : methods) {
            const Outcome reference = outcome_of([&] { return reconcile(p, method); });
            (reference.index() == 1 ? refused : accepted) += 1;
            for (int exponent = -6; exponent <= 9; ++exponent) {
                const double scale = std::pow(10.0, exponent);
                Problem q = p;
                q.forecasts = scaled(p.forecasts, scale);
                ReconciliationMethod scaled_method = method;
                if (auto* wls = std::get_if<WlsReconciliation>(&scaled_method)) {
                    for (double& value : wls->variances) value *= scale * scale;
                }
                if (auto* mint = std::get_if<MinTraceReconciliation>(&scaled_method)) {
                    mint->residuals = scaled(mint->residuals, scale);
                }
                const Outcome expected = reference.index() == 1
                                             ? reference
                                             : Outcome(scaled(std::get<ForecastRows>(reference), scale));
                expect_same_outcome(outcome_of([&] { return reconcile(q, scaled_method); }), expected, scale);
            }
        }
        if (c.t_count > p.hierarchy.node_count()) {
            EXPECT_LT(largest_relative_difference(
                          reconcile(p, MinTraceReconciliation{p.residuals, 0.0}),
                          dense_route(p.hierarchy, p.forecasts, min_trace_precision(p.residuals, 0.0))),
                      1e-9);
        }
    }
    EXPECT_EQ(refused, 1u);  // unshrunk min_trace with 4 residual columns
    EXPECT_EQ(accepted, 9u);
}

TEST(AggregateProjection, ResultsDoNotDependOnTheWorkerCount) {
    const Problem p = problem("two_levels", 23, 6, 40);
    const auto with = [&](std::size_t threads, ReconciliationMethod method) {
        ForecastRows out;
        base::WorkerPool pool(threads);
        pool.run([&] { out = reconcile(p, method); });
        return out;
    };
    // 40 residual columns: the aggregate system; 3: the rank-3 correction; 60 (more than the
    // nodes) unshrunk: the dense route.
    const Problem few = problem("two_levels", 23, 6, 3);
    const Problem many = problem("two_levels", 23, 6, 60);
    ASSERT_LT(many.hierarchy.node_count(), 60u);
    for (const ReconciliationMethod& method :
         {ReconciliationMethod(OlsReconciliation{}), ReconciliationMethod(WlsReconciliation{p.variances}),
          ReconciliationMethod(MinTraceReconciliation{p.residuals, 0.4}),
          ReconciliationMethod(MinTraceReconciliation{few.residuals, 0.4}),
          ReconciliationMethod(MinTraceReconciliation{many.residuals, 0.0})}) {
        EXPECT_EQ(with(1, method), with(4, method));
    }
}

}  // namespace
}  // namespace ferrolinde::core
