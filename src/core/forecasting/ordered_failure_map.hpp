#pragma once

// A parallel map whose failure report does not depend on scheduling: when items fail, the error of
// the first failing item in index order is rethrown. An item after a known failure cannot be the
// one reported and is not started; every item before it still runs. A stop request (base/interrupt.hpp)
// is looked for before each item and is not captured as an item's failure.
//
// Each item runs isolated (base::isolated): a worker waiting inside one item's own parallel work
// does not start another item meanwhile, so no more items are in progress than there are workers
// and their working memory (a model fit's training tables) is bounded by that.

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::core {

// f(i) for every i in [0, n), one task per item, results in index order.
template <class T, class F>
std::vector<T> ordered_failure_map(std::size_t n, F&& f) {
    std::vector<std::optional<T>> results(n);
    std::vector<std::exception_ptr> errors(n);
    std::atomic<std::size_t> first_failure{n};
    base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            if (index > first_failure.load()) continue;
            base::check_interrupt();
            try {
                base::isolated([&] { results[index].emplace(f(index)); });
            } catch (const base::Interrupted&) {
                throw;
            } catch (...) {
                errors[index] = std::current_exception();
                std::size_t seen = first_failure.load();
                while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
                }
            }
        }
    });
    if (first_failure.load() < n) std::rethrow_exception(errors[first_failure.load()]);
    std::vector<T> out;
    out.reserve(n);
    for (std::optional<T>& result : results) out.push_back(std::move(*result));
    return out;
}

}  // namespace ferrolinde::core
