#pragma once

// The weighted ensemble: named forecasters combined by fixed weights into one forecast, model key
// "weighted_ensemble". Weights are normalised once at creation (divided by the largest, then by
// the sum of those quotients); members of weight 0 stay listed with weight 0.
//
//   fit       every member, weight 0 included, fits a copy of itself on the frame, in parallel;
//             the copies replace the members only when every fit succeeded, so a failed fit
//             leaves every member exactly as it was
//   predict   the members of positive weight predict in parallel; their forecasts must cover one
//             index; means and interval bounds are the weighted sums, with a per-key detail of
//             every member's contribution
// Not a `Forecaster` itself: its Python class uses it directly.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kWeightedEnsembleModel = "weighted_ensemble";

// More keys × members than this moves the weighted sum of the means to the accelerator.
inline constexpr std::uint64_t kEnsembleAcceleratedProducts = 16383;

// Copies clone the forecaster, so an ensemble copies with its members' settings and fitted states.
struct EnsembleMember {
    std::string name;
    std::unique_ptr<Forecaster> forecaster;
    double weight = 0.0;  // normalised once the ensemble holds it

    EnsembleMember() = default;
    EnsembleMember(std::string name_, std::unique_ptr<Forecaster> forecaster_, double weight_)
        : name(std::move(name_)), forecaster(std::move(forecaster_)), weight(weight_) {}
    EnsembleMember(const EnsembleMember& other)
        : name(other.name), forecaster(other.forecaster ? other.forecaster->clone() : nullptr), weight(other.weight) {}
    EnsembleMember(EnsembleMember&&) noexcept = default;
    EnsembleMember& operator=(const EnsembleMember& other) {
        if (this != &other) *this = EnsembleMember(other);
        return *this;
    }
    EnsembleMember& operator=(EnsembleMember&&) noexcept = default;
};

// One member's forecast handed to the combination.
struct WeightedMemberForecast {
    std::string_view name;
    double weight = 0.0;
    const ForecastResult* result = nullptr;
};

// The weighted sums of the members' means and interval bounds under "weighted_ensemble", details
// when any member gave one. Members in order; the first member's index is the reference.
ForecastResult combine_weighted_member_forecasts(std::span<const WeightedMemberForecast> members,
                                                 const accelerator::BackendSelection& backend);

class WeightedEnsemble {
public:
    // Selects the backend for the dense operation, then checks the members and normalises the
    // weights (see the refusals in the .cpp, in order).
    static WeightedEnsemble create(std::vector<EnsembleMember> members, std::string_view backend);

    void fit(const ForecastFrame& frame);
    ForecastResult predict(std::uint64_t horizon) const;
    // {"backend", "model", "weights"}.
    json::Value metadata() const;

    const std::vector<EnsembleMember>& members() const noexcept { return members_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }

private:
    WeightedEnsemble(std::vector<EnsembleMember> members, accelerator::BackendSelection backend)
        : members_(std::move(members)), backend_(std::move(backend)) {}

    std::vector<EnsembleMember> members_;
    accelerator::BackendSelection backend_;
};

}  // namespace ferrolinde::core
