#include "geostats/neighbor_search.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "geostats/total_order.hpp"

namespace ferrolinde::geostats {

namespace {

struct Candidate {
    std::uint64_t key;
    std::size_t index;
};

bool before(const Candidate& a, const Candidate& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; }

// The first min(k, size) candidates in order, as indices. Partial selection gives the same list as
// a full sort because the order is total.
std::vector<std::size_t> first_in_order(std::vector<Candidate>& candidates, std::size_t k) {
    const std::size_t keep = std::min(k, candidates.size());
    if (keep < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                         before);
    }
    std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), before);
    std::vector<std::size_t> indices(keep);
    for (std::size_t position = 0; position < keep; ++position) indices[position] = candidates[position].index;
    return indices;
}

template <class T>
std::vector<std::size_t> rank_row(std::span<const T> row, std::size_t k) {
    if (k == 0 || row.empty()) return {};
    std::vector<Candidate> candidates(row.size());
    for (std::size_t position = 0; position < row.size(); ++position) {
        candidates[position] = Candidate{total_order_key(row[position]), position};
    }
    return first_in_order(candidates, k);
}

double coordinate(Point point, std::uint8_t axis) { return axis == 0 ? point.x : point.y; }

// The bounded candidate list of one k-d tree search: a max-heap under the neighbour order, so
// its top is the worst candidate.
class BoundedList {
public:
    explicit BoundedList(std::size_t k) : k_(k) { heap_.reserve(k); }

    void offer(Candidate candidate) {
        if (heap_.size() < k_) {
            heap_.push_back(candidate);
            std::push_heap(heap_.begin(), heap_.end(), before);
        } else if (before(candidate, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), before);
            heap_.back() = candidate;
            std::push_heap(heap_.begin(), heap_.end(), before);
        }
    }
    bool full() const { return heap_.size() >= k_; }
    // Keys of the tree search are squared distances in double precision; the key maps back.
    double worst_distance() const { return from_total_order_key(heap_.front().key); }
    std::vector<Candidate>& candidates() { return heap_; }


private:
    std::size_t k_;
    std::vector<Candidate> heap_;
};

}  // namespace

std::vector<std::size_t> brute_force_neighbors(std::span<const Point> points, Point query, std::size_t k) {
    if (k == 0 || points.empty()) return {};
    std::vector<Candidate> candidates(points.size());
    for (std::size_t index = 0; index < points.size(); ++index) {
        candidates[index] = Candidate{total_order_key(squared_distance(points[index], query)), index};
    }
    return first_in_order(candidates, k);
}

std::vector<std::size_t> rank_distance_row(std::span<const double> row, std::size_t k) { return rank_row(row, k); }

std::vector<std::size_t> rank_distance_row(std::span<const float> row, std::size_t k) { return rank_row(row, k); }

std::optional<KdTree> KdTree::build(std::span<const Point> points) {
    if (points.empty()) return std::nullopt;
    FL_ENSURE(points.size() < no_child, "k-d tree over more points than its node numbers hold");
    KdTree tree;
    tree.nodes_.reserve(points.size());
    std::vector<std::size_t> indices(points.size());
    for (std::size_t index = 0; index < indices.size(); ++index) indices[index] = index;
    tree.root_ = tree.build_slice(points, indices, 0);
    return tree;
}

std::uint32_t KdTree::build_slice(std::span<const Point> points, std::span<std::size_t> slice, std::size_t depth) {
    if (slice.empty()) return no_child;
    // Large slices hold the time of the build: their selections are where a stop request is seen.
    if (slice.size() >= 1024) base::check_interrupt();
    const auto axis = static_cast<std::uint8_t>(depth % 2);
    // Only the median's position under (coordinate in total order, index) matters: the children
    // re-order their own slices, so a selection gives the node a full sort would.
    const auto order = [&](std::size_t a, std::size_t b) {
        const std::uint64_t key_a = total_order_key(coordinate(points[a], axis));
        const std::uint64_t key_b = total_order_key(coordinate(points[b], axis));
        return key_a != key_b ? key_a < key_b : a < b;
    };
    const std::size_t median = slice.size() / 2;
    std::nth_element(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(median), slice.end(), order);
    const auto position = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{slice[median], no_child, no_child, axis});
    const std::uint32_t left = build_slice(points, slice.first(median), depth + 1);
    const std::uint32_t right = build_slice(points, slice.subspan(median + 1), depth + 1);
    nodes_[position].left = left;
    nodes_[position].right = right;
    return position;
}

std::vector<std::size_t> KdTree::nearest(std::span<const Point> points, Point query, std::size_t k) const {
    if (k == 0 || root_ == no_child) return {};
    BoundedList list(std::min(k, points.size()));
    const auto visit = [&](const auto& self, std::uint32_t position) -> void {
        if (position == no_child) return;
        const Node& node = nodes_[position];
        const Point point = points[node.index];
        list.offer(Candidate{total_order_key(squared_distance(point, query)), node.index});
        const double h = coordinate(query, node.axis) - coordinate(point, node.axis);
        const std::uint32_t near = h <= 0.0 ? node.left : node.right;
        const std::uint32_t far = h <= 0.0 ? node.right : node.left;
        self(self, near);
        // Inclusive pruning: a far point can tie the worst key and win on its index.
        if (list.full() && h * h > list.worst_distance()) return;
        self(self, far);
    };
    visit(visit, root_);
    auto& candidates = list.candidates();
    return first_in_order(candidates, candidates.size());
}

}  // namespace ferrolinde::geostats
