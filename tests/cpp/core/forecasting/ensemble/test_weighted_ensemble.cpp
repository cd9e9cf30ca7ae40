/*
 * Tests for WeightedEnsemble, covering creation, prediction, fitting and the free function
 * combine_weighted_member_forecasts. Creation normalises weights and refuses bad input in a fixed
 * order of checks. Predict combines member forecasts key by key into weighted sums of means and
 * interval bounds, and attaches per-key member contributions when any member gives details. Fit
 * succeeds for every member or changes none. FixedForecaster is a scripted member that reports its
 * fit and predict calls through a shared Calls object, so a test can see which members the
 * ensemble actually asked. The ensembles built here use the cpu backend, except the combine tests,
 * which compare the webgpu and cpu backends on the same inputs.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/ensemble/weighted_ensemble.hpp"
#include "core/forecasting/local/local_fixtures.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/webgpu_opt_in.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::means;
using testing::single;

// Counters shared through a shared_ptr by a FixedForecaster and each of its clones, so calls made
// on copies the ensemble holds still reach the test's counters. predict is const but may still
// increment them, because only the pointer is const.
struct Calls {
    std::atomic<int> fits{0};
    std::atomic<int> predicts{0};
};

// A member with a fixed forecast: `mean` for every series of `series` at steps 1..horizon, with
// optional intervals at `levels` (mean ± spread) and details for the steps in `detail_steps`.
class FixedForecaster final : public Forecaster {
public:
    // The defaults give a member that forecasts mean 0 for the single series "s", with no
    // intervals and no details, and whose fit succeeds.
    struct Options {
        double mean = 0.0;
        std::vector<std::string> series = {"s"};
        std::vector<double> levels;
        double spread = 1.0;
        std::vector<std::uint64_t> detail_steps;
        bool fail_fit = false;
    };
    FixedForecaster(Options options, std::shared_ptr<Calls> calls)
        : options_(std::move(options)), calls_(std::move(calls)) {}

    // The call is counted before the fail_fit check, so a refused fit still shows in fits. After a
    // successful fit, the forecast mean becomes the last row's target, so frame 1, 2, 7 gives 7.
    // The frame must hold at least one row.
    void fit(const ForecastFrame& frame) override {
        ++calls_->fits;
        if (options_.fail_fit) throw_invalid_input("member refused the frame");
        fitted_mean_ = frame.rows().back().target;
    }
    // Keys come out series-major and then by step 1..horizon. Each key gets one interval per entry
    // of levels, in that order, and a detail only when its step appears in detail_steps. There is
    // no horizon check, so horizon 0 gives an empty result and the ensemble's own check is what
    // rejects it.
    ForecastResult predict(std::uint64_t horizon) const override {
        ++calls_->predicts;
        std::vector<ForecastPrediction> predictions;
        std::vector<ForecastIntervalPrediction> intervals;
        std::vector<ForecastPredictionDetail> details;
        // Before any fit, the configured mean is used. After a fit, the fitted last target is
        // used.
        const double mean = fitted_mean_.value_or(options_.mean);
        for (const std::string& series : options_.series) {
            for (std::uint64_t step = 1; step <= horizon; ++step) {
                const ForecastPrediction p = testing::prediction(series, day(step), step, "fixed", mean);
                predictions.push_back(p);
                for (double level : options_.levels) {
                    // Every interval is symmetric, mean ± spread. With the default spread of 1,
                    // mean 10 gives 9 and 11.
                    intervals.push_back(testing::interval(p, level, mean - options_.spread, mean + options_.spread));
                }
                for (std::uint64_t detail_step : options_.detail_steps) {
                    if (detail_step == step) {
                        ForecastPredictionDetail d = testing::detail(p);
                        // The member's own mean is recorded in its detail. The ensemble's
                        // decomposition then shows this detail as non-null for the matching key.
                        d.base_mean = mean;
                        details.push_back(d);
                    }
                }
            }
        }
        return ForecastResult::with_details(std::move(predictions), std::move(intervals), std::move(details));
    }
    std::string_view name() const override { return "fixed"; }
    json::Value metadata() const override { return json::Value::Object{{"model", json::Value("fixed")}}; }
    // The clone copies the options, the fitted mean and the Calls pointer, so calls on the clone
    // add to the original's counters.
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<FixedForecaster>(*this); }

    // Returns the base timestamp plus step whole days of 86400 seconds each, so successive steps
    // land on consecutive days. The result of checked_add is dereferenced directly.
    static ForecastTimestamp day(std::uint64_t step) {
        return *testing::ts(2024, 2, 1).checked_add(TimeDelta::from_seconds(static_cast<std::int64_t>(step) * 86400));
    }

private:
    Options options_;
    std::shared_ptr<Calls> calls_;
    std::optional<double> fitted_mean_;
};

// Tests that do not watch the calls get a fresh Calls object for each member through the default
// argument.
EnsembleMember fixed(std::string name, double weight, FixedForecaster::Options options,
                     std::shared_ptr<Calls> calls = std::make_shared<Calls>()) {
    return EnsembleMember{std::move(name), std::make_unique<FixedForecaster>(std::move(options), std::move(calls)),
                          weight};
}

// Reads the normalised weights back in member order.
std::vector<double> weights_of(const WeightedEnsemble& ensemble) {
    std::vector<double> out;
    for (const EnsembleMember& member : ensemble.members()) out.push_back(member.weight);
    return out;
}

// Every ensemble built through this helper uses the cpu backend.
WeightedEnsemble make(std::vector<EnsembleMember> members) {
    return WeightedEnsemble::create(std::move(members), "cpu");
}

// Members are named m0, m1, … and use the default options, which give a forecast of mean 0.
std::vector<EnsembleMember> members_with_weights(std::vector<double> weights) {
    std::vector<EnsembleMember> members;
    for (std::size_t index = 0; index < weights.size(); ++index) {
        members.push_back(fixed("m" + std::to_string(index), weights[index], {}));
    }
    return members;
}

TEST(WeightedEnsembleCreate, NormalisesWeights) {
    EXPECT_EQ(weights_of(make(members_with_weights({2, 1, 1}))), (std::vector<double>{0.5, 0.25, 0.25}));
    EXPECT_EQ(weights_of(make(members_with_weights({0, 3}))), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(weights_of(make(members_with_weights({2, 6}))), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(weights_of(make(members_with_weights({-0.0, 1e-300}))), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(weights_of(make(members_with_weights({1e308, 1e308}))), (std::vector<double>{0.5, 0.5}));
}

TEST(WeightedEnsembleCreate, RefusalsInOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<double> weights;
        std::string message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Several cases break more than one rule, and the expected message shows which check runs
    // first. The order is: the empty list, then blank names (whitespace including U+3000 and tab
    // counts as blank), then duplicates, then finite non-negative weights, then at least one
    // positive weight. For example, {"a", ""} with weight -1 reports the name, not the weight.
    const std::vector<Case> cases = {
        {{}, {}, "weighted ensemble requires at least one member"},
        {{"a", "  "}, {1, 1}, "weighted ensemble member names must be non-empty"},
        {{"\u3000\t"}, {1}, "weighted ensemble member names must be non-empty"},
        {{"a", ""}, {1, -1}, "weighted ensemble member names must be non-empty"},
        {{"a", "a"}, {1, -1}, "duplicate weighted ensemble member name 'a'"},
        {{"a", "b"}, {1, -1}, "weighted ensemble weights must be finite and non-negative"},
        {{"a", "b"}, {1, std::nan("")}, "weighted ensemble weights must be finite and non-negative"},
        {{"a", "b"}, {inf, 1}, "weighted ensemble weights must be finite and non-negative"},
        {{"a", "b"}, {0, 0}, "weighted ensemble requires at least one positive weight"},
        {{"a", "b"}, {0, -0.0}, "weighted ensemble requires at least one positive weight"},
    };
    for (const Case& c : cases) {
        std::vector<EnsembleMember> members;
        for (std::size_t index = 0; index < c.names.size(); ++index) {
            members.push_back(fixed(c.names[index], c.weights[index], {}));
        }
        // The members are moved into the lambda's call. Each case builds a fresh vector, so the
        // move does not leak into the next case.
        expect_invalid_input([&] { make(std::move(members)); }, c.message);
    }
    // Names are not trimmed for the duplicate check, so "a" and "a " count as two members.
    std::vector<EnsembleMember> distinct;
    distinct.push_back(fixed("a", 1, {}));
    distinct.push_back(fixed("a ", 1, {}));
    EXPECT_EQ(make(std::move(distinct)).members().size(), 2U);
    // The backend name is validated at creation time, before anything is fitted or predicted.
    expect_invalid_input([] { WeightedEnsemble::create(members_with_weights({1}), "bogus"); },
                         "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, "
                         "or webgpu");
}

TEST(WeightedEnsemblePredict, WeightedSumsWithContributions) {
    // Means 10 and 20 with weights 0.25 and 0.75: 17.5; bounds 9/11 and 19/21 give 16.5/18.5.
    std::vector<EnsembleMember> members;
    // The weights 1 and 3 normalise to 0.25 and 0.75. Only "low" supplies a detail, and only for
    // step 1.
    members.push_back(fixed("low", 1, {.mean = 10, .levels = {0.8}, .detail_steps = {1}}));
    members.push_back(fixed("high", 3, {.mean = 20, .levels = {0.8}}));
    const WeightedEnsemble ensemble = make(std::move(members));
    const ForecastResult result = ensemble.predict(2);
    EXPECT_EQ(means(result), (std::vector<double>{17.5, 17.5}));
    // There is one interval per key: two keys, each with the single level 0.8.
    ASSERT_EQ(result.intervals().size(), 2U);
    EXPECT_EQ(result.intervals()[0].lower, 16.5);
    EXPECT_EQ(result.intervals()[0].upper, 18.5);
    EXPECT_EQ(result.intervals()[0].model, "weighted_ensemble");
    for (const ForecastPrediction& p : result.predictions()) EXPECT_EQ(p.model, "weighted_ensemble");

    // One member gave a detail for step 1 only: every key carries a detail, null where none.
    ASSERT_EQ(result.details().size(), 2U);
    // The ensemble's own detail leaves base_mean empty, even though "low" set base_mean in its
    // detail.
    const ForecastPredictionDetail& first = result.details()[0];
    EXPECT_FALSE(first.base_mean.has_value());
    EXPECT_EQ(json::to_text(*first.metadata), "{\"interval_aggregation\":\"weighted_quantile_average\"}");
    const std::string step1 = json::to_text(*first.component_decomposition);
    // rfind with position 0 is a prefix test. The decomposition must begin with the aggregation
    // tag and then low's non-null detail, so members are listed in member order. Object keys are
    // written in sorted order.
    EXPECT_EQ(step1.rfind("{\"aggregation\":\"weighted_member_contributions\",\"members\":[{\"detail\":{", 0), 0U);
    // Each weighted_mean is weight × mean: 0.25 × 10 = 2.5 and 0.75 × 20 = 15.
    EXPECT_NE(step1.find("\"mean\":10.0,\"member\":\"low\",\"weight\":0.25,\"weighted_mean\":2.5}"), std::string::npos);
    EXPECT_NE(step1.find("{\"detail\":null,\"mean\":20.0,\"member\":\"high\",\"weight\":0.75,\"weighted_mean\":15.0}"),
              std::string::npos);
    const std::string step2 = json::to_text(*result.details()[1].component_decomposition);
    // At step 2, "low" gave no detail, so its entry is null as well.
    EXPECT_NE(step2.find("{\"detail\":null,\"mean\":10.0,\"member\":\"low\""), std::string::npos);

    // Members without details give a result without details.
    std::vector<EnsembleMember> plain;
    plain.push_back(fixed("a", 1, {.mean = 1}));
    plain.push_back(fixed("b", 1, {.mean = 3}));
    // Equal weights of 0.5 give (1 + 3) / 2 = 2.
    const ForecastResult bare = make(std::move(plain)).predict(1);
    EXPECT_EQ(means(bare), (std::vector<double>{2.0}));
    EXPECT_TRUE(bare.details().empty());
}

TEST(WeightedEnsemblePredict, ZeroWeightMembersAreFittedButNotAsked) {
    auto idle = std::make_shared<Calls>();
    auto busy = std::make_shared<Calls>();
    std::vector<EnsembleMember> members;
    members.push_back(fixed("idle", 0, {.mean = 100}, idle));
    members.push_back(fixed("busy", 3, {.mean = 5}, busy));
    WeightedEnsemble ensemble = make(std::move(members));
    // A zero horizon is refused before any member is asked, which the next line confirms through
    // busy's counter.
    expect_invalid_input([&] { ensemble.predict(0); }, "forecast horizon must be positive");
    EXPECT_EQ(busy->predicts.load(), 0);
    // The weighted sum is 0 × 100 + 1 × 5 = 5. That idle is never called at all is checked further
    // down.
    EXPECT_EQ(means(ensemble.predict(1)), (std::vector<double>{5.0}));
    // Fit goes to every member, including the zero-weight one. Each fixed member then forecasts
    // the last target, 7.
    ensemble.fit(single({1, 2, 7}));
    EXPECT_EQ(idle->fits.load(), 1);
    EXPECT_EQ(busy->fits.load(), 1);
    EXPECT_EQ(means(ensemble.predict(1)), (std::vector<double>{7.0}));
    EXPECT_EQ(idle->predicts.load(), 0);
    // The recorded weights are the normalised ones, 0 and 3/3 = 1. The available list is built
    // from the ensemble's own backend selection, so the expected text does not depend on the
    // machine.
    EXPECT_EQ(json::to_text(ensemble.metadata()),
              "{\"backend\":{\"available\":" + json::to_text(json::Value(json::Value::Array(
                                                   ensemble.backend().available.begin(),
                                                   ensemble.backend().available.end()))) +
                  ",\"requested\":\"cpu\",\"selected\":\"cpu\"},\"model\":\"weighted_ensemble\",\"weights\":{"
                  "\"busy\":1.0,\"idle\":0.0}}");
}

TEST(WeightedEnsemblePredict, IndexMismatches) {
    // The first member forecasts series a and b with level 0.8. Each call varies only the second
    // member and expects its name in the error.
    const auto expect_refusal = [](FixedForecaster::Options second, const std::string& message) {
        std::vector<EnsembleMember> members;
        members.push_back(fixed("first", 1, {.series = {"a", "b"}, .levels = {0.8}}));
        members.push_back(fixed("second", 1, std::move(second)));
        const WeightedEnsemble ensemble = make(std::move(members));
        expect_invalid_input([&] { ensemble.predict(2); }, message);
    };
    // Fewer keys than the first member gives an index mismatch.
    expect_refusal({.series = {"a"}, .levels = {0.8}}, "ensemble member 'second' produced a mismatched forecast index");
    // Matching keys with a different level, or with no intervals at all, both count as an interval
    // mismatch.
    expect_refusal({.series = {"a", "b"}, .levels = {0.9}},
                   "ensemble member 'second' produced mismatched interval levels or indices");
    expect_refusal({.series = {"a", "b"}}, "ensemble member 'second' produced mismatched interval levels or indices");
}

TEST(WeightedEnsembleFit, OneFailingMemberLeavesEveryMemberUnchanged) {
    std::vector<EnsembleMember> members;
    members.push_back(fixed("good", 1, {.mean = 4}));
    members.push_back(fixed("bad", 1, {.mean = 6, .fail_fit = true}));
    WeightedEnsemble ensemble = make(std::move(members));
    // Neither member has been fitted, so their means are 4 and 6 with equal weight, giving 5.
    EXPECT_EQ(means(ensemble.predict(1)), (std::vector<double>{5.0}));
    // The refusal from "bad" passes out of the ensemble's fit with its own message.
    expect_invalid_input([&] { ensemble.fit(single({100, 200})); }, "member refused the frame");
    // "good" fitted its copy on 200 but the copy was not installed.
    EXPECT_EQ(means(ensemble.predict(1)), (std::vector<double>{5.0}));

    // Real members: an unfitted naive member makes predict fail until fit; fit then serves both.
    std::vector<EnsembleMember> naive;
    // Real members are built directly as EnsembleMember aggregates of name, forecaster and weight.
    naive.push_back(EnsembleMember{"n1", std::make_unique<NaiveForecaster>(), 1});
    naive.push_back(EnsembleMember{"n2", std::make_unique<NaiveForecaster>(), 1});
    WeightedEnsemble unfitted = make(std::move(naive));
    expect_invalid_input([&] { unfitted.predict(1); }, "forecaster must be fitted before predict");
    unfitted.fit(single({1, 2, 3}));
    // Each naive member repeats the last value, 3, for both steps, and equal weights keep 3.
    EXPECT_EQ(means(unfitted.predict(2)), (std::vector<double>{3.0, 3.0}));
}

// Each member has one prediction per key, at step 1 only, with series named s1000, s1001, ….
// Member m forecasts 0.1(m + 1) + 1/3, so member 0 gives about 0.4333 and member 19 about 2.3333.
// These values are not exact in binary, so 32-bit and 64-bit sums can differ.
std::vector<ForecastResult> fixed_results(std::size_t keys, std::size_t members) {
    std::vector<ForecastResult> results;
    for (std::size_t member = 0; member < members; ++member) {
        std::vector<ForecastPrediction> predictions;
        for (std::size_t key = 0; key < keys; ++key) {
            predictions.push_back(testing::prediction("s" + std::to_string(1000 + key), FixedForecaster::day(1), 1,
                                                      "fixed", 0.1 * static_cast<double>(member + 1) + 1.0 / 3.0));
        }
        results.push_back(ForecastResult::from_predictions(std::move(predictions)));
    }
    return results;
}

// Every member gets weight 1/n. The members hold pointers into results, which must stay alive for
// the call.
ForecastResult combine(const std::vector<ForecastResult>& results, const accelerator::BackendSelection& backend) {
    std::vector<std::string> names;
    for (std::size_t index = 0; index < results.size(); ++index) names.push_back("m" + std::to_string(index));
    std::vector<WeightedMemberForecast> members;
    for (std::size_t index = 0; index < results.size(); ++index) {
        members.push_back({names[index], 1.0 / static_cast<double>(results.size()), &results[index]});
    }
    return combine_weighted_member_forecasts(members, backend);
}

TEST(WeightedEnsembleCombine, AcceleratedAboveTheProductThreshold) {
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter in this process";
    // Both selections are built by hand rather than through create, so the same inputs can go
    // through either backend.
    const accelerator::BackendSelection webgpu{"webgpu", "webgpu", accelerator::available_backends()};
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    // 800 keys × 20 members = 16000 products: summed on the CPU, identical to the CPU backend.
    const auto small = fixed_results(800, 20);
    EXPECT_EQ(means(combine(small, webgpu)), means(combine(small, cpu)));
    // 1000 × 20 = 20000: the accelerator's 32-bit sums, close to but not the 64-bit ones.
    const auto large = fixed_results(1000, 20);
    const std::vector<double> gpu = means(combine(large, webgpu));
    const std::vector<double> exact = means(combine(large, cpu));
    ASSERT_EQ(gpu.size(), exact.size());
    for (std::size_t index = 0; index < gpu.size(); ++index) {
        EXPECT_NEAR(gpu[index], exact[index], 1e-5);
        // The value converts to float and back without change, which shows the sum was computed in
        // 32 bits.
        EXPECT_EQ(gpu[index], static_cast<double>(static_cast<float>(gpu[index])));
    }
}

// The combine function checks its own inputs, with messages different from create's.
TEST(WeightedEnsembleCombine, RefusesNoMemberAndBadWeights) {
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    expect_invalid_input([&] { combine_weighted_member_forecasts({}, cpu); },
                         "ensemble requires at least one positive-weight member");
    const auto results = fixed_results(2, 1);
    // A zero weight is refused here, although create keeps zero-weight members. This matches
    // predict leaving such members out, as the idle-member test shows.
    const std::vector<WeightedMemberForecast> zero = {{"z", 0.0, &results[0]}};
    expect_invalid_input([&] { combine_weighted_member_forecasts(zero, cpu); },
                         "ensemble member 'z' must have a finite positive aggregation weight");
}

}  // namespace
}  // namespace ferrolinde::core
