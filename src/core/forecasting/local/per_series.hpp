#pragma once

// The parallel run of the local models: one task per item (a series, or a validation candidate)
// on the worker pool, results gathered in item order. Items are the series in ascending id order
// (or the candidates in enumeration order), so "item order" is the order every report follows.
//
// Errors are reported deterministically: once an item has failed, items after it are no longer
// started (items already running finish and are discarded), items before it still run, and the
// error rethrown is that of the lowest failing item. That is the first failing series in id order
// whatever the number of workers or their timing, the same error a single worker would report.
//
// Every item starts with a look for a stop request (base/interrupt.hpp), outside the error capture:
// a stop is not an item's failure and leaves through the pool at once.
//
// Each item runs isolated (base::isolated): a worker waiting inside one item's own parallel work
// does not start another item meanwhile, so no more items are in progress than there are workers
// and their working memory (a model fit's training tables) is bounded by that.

#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::core {

template <class T, class F>
std::vector<T> map_in_item_order(std::size_t count, F&& run_item) {
    std::vector<T> results(count);
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> first_failed{count};
    base::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            if (item > first_failed.load(std::memory_order_relaxed)) continue;
            base::check_interrupt();
            try {
                base::isolated([&] { results[item] = run_item(item); });
            } catch (const base::Interrupted&) {
                throw;
            } catch (...) {
                errors[item] = std::current_exception();
                std::size_t seen = first_failed.load(std::memory_order_relaxed);
                while (item < seen && !first_failed.compare_exchange_weak(seen, item, std::memory_order_relaxed)) {
                }
            }
        }
    });
    // The pool's join orders every worker's writes before this read.
    const std::size_t failed = first_failed.load(std::memory_order_relaxed);
    if (failed < count) std::rethrow_exception(errors[failed]);
    return results;
}

}  // namespace ferrolinde::core
