#pragma once
// The dynamic forest: a growable index over an append-only point store.
//
// Slot i is empty or holds exactly 2^i dataset indices, so the occupied slots
// are the one bits of the number of points placed. A new index goes into the
// slot numbered by its count of trailing one bits, and every smaller slot is
// merged into it; each batch rebuilds the affected slots once, at its end.
// Removal is lazy: `tree_index[p]` becomes -1 and the point stays in its
// sub-tree (and moves with it in later merges), where the searches skip it (TombstoneFilter) before computing any
// distance. One result set runs over all slots in ascending order, so the
// bound found in the small slots prunes the large ones, and ties go to the
// lower slot.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "filter.hpp"
#include "messages.hpp"
#include "node.hpp"
#include "result_set.hpp"
#include "scalar.hpp"
#include "search.hpp"

namespace quorbelin {

/// One sub-tree of the forest.
template <class T, class D>
struct Slot {
    /// Dataset indices of this sub-tree; leaves own ranges of it.
    std::vector<std::uint32_t> vind;
    /// Node array, root at 0; empty when the slot holds no tree.
    std::vector<Node<T>> nodes;
    /// Tight box of the sub-tree's points.
    BoundingBox<T, D> bbox;
};

/// Slots of a forest created without a capacity: at most 2^30 - 1 points.
inline constexpr std::size_t DEFAULT_SLOT_COUNT = 30;

template <class T, class D>
class DynamicKdTreeBuilder;

/// The growable index behind DynamicKDTree. Built empty by
/// `DynamicKdTreeBuilder`; grows only through `append`.
template <class T, class D, class M>
class DynamicKdTree {
public:
    /// Element type of the points.
    using value_type = T;

    /// A forest without slots, which accepts no point: what an object holds
    /// before its real forest is built. Real forests come from `DynamicKdTreeBuilder`.
    DynamicKdTree() = default;

    /// Number of coordinates per point.
    std::size_t dimension() const { return dim_.dim(); }
    /// Rows ever appended, removed ones included: what an unfilled k-nearest
    /// slot reports, as a static tree's `size` does.
    std::size_t n_total() const { return source_.n_rows(); }
    /// Placed points not removed.
    std::size_t n_active() const { return point_count_ - removed_count_; }
    /// Points removed so far.
    std::size_t removed_len() const { return removed_count_; }

    /// Appends m = rows.size() / dim rows and places them; returns the new
    /// half-open index range. Every limit is checked before anything changes,
    /// so an internal failure leaves the forest as it was.
    std::pair<std::size_t, std::size_t> append(std::span<const T> rows);

    /// True when idx was live and is now removed; no tree changes.
    bool remove_point(std::uint64_t idx) {
        if (idx >= point_count_) return false;
        if (tree_index_[idx] == -1) return false;
        tree_index_[idx] = -1;
        ++removed_count_;
        return true;
    }

    /// The k nearest live points, ascending, into the slots (k = out_dists.size()).
    void knn_search(std::span<const T> query, std::span<std::uint32_t> out_indices,
                    std::span<T> out_dists, float eps) const {
        knn_into_slots(out_indices, out_dists,
                       [&](auto& rs) { walk_slots(rs, query, eps, [] {}); });
    }

    /// As `knn_search`, admitting only points strictly closer than `radius`.
    void rknn_search(std::span<const T> query, std::span<std::uint32_t> out_indices,
                     std::span<T> out_dists, T radius, float eps) const {
        rknn_into_slots(out_indices, out_dists, radius,
                        [&](auto& rs) { walk_slots(rs, query, eps, [] {}); });
    }

    /// Appends every live point strictly within the result set's radius to its
    /// vector (which is not cleared); with `sorted`, the whole vector is sorted
    /// (stable) after each searched slot.
    void find_neighbors(RadiusResultSet<T>& rs, std::span<const T> query, bool sorted,
                        float eps) const {
        walk_slots(rs, query, eps, [&] {
            if (sorted) rs.sort();
        });
    }

private:
    friend class DynamicKdTreeBuilder<T, D>;
    /// Tests read the slot layout and simulate a failed rebuild through this.
    friend struct DynamicKdTreeTestAccess;

    DynamicKdTree(OwnedRows<T> source, std::size_t slot_count, D dim, std::size_t leaf_max_size)
        : source_(std::move(source)), slots_(slot_count), dim_(dim),
          leaf_max_size_(leaf_max_size) {
        for (Slot<T, D>& slot : slots_) slot.bbox = make_zero_box<T>(dim_);
    }

    void check_usable() const {
        if (broken_) panic(std::string(messages::FOREST_BROKEN));
    }

    template <class RS, class AfterSlot>
    void walk_slots(RS& rs, std::span<const T> query, float eps, AfterSlot&& after_slot) const {
        check_usable();
        const TombstoneFilter filter{tree_index_};
        for (const Slot<T, D>& slot : slots_) {
            if (slot.nodes.empty()) continue;
            const TreeView<T, D> view{
                source_, slot.nodes, slot.vind,
                std::span<const Interval<T>>(slot.bbox.data(), slot.bbox.size()), dim_, false};
            search_from_root<M>(view, rs, filter, query, eps);
            after_slot();
        }
    }

    /// Places indices first..last (inclusive), whose rows `append` has just
    /// stored and whose limits it has checked, then rebuilds every affected slot once.
    void place(std::size_t first, std::size_t last);
    void rebuild(std::size_t max_pos);

    /// Every row ever added, in dataset-index order; only appended to.
    OwnedRows<T> source_;
    /// Fixed in number when the forest is created.
    std::vector<Slot<T, D>> slots_;
    /// Per placed index: the slot holding it, or -1 once removed.
    std::vector<std::int32_t> tree_index_;
    /// Removed points; they stay in their slots until the end, hidden by the filter.
    std::size_t removed_count_ = 0;
    [[no_unique_address]] D dim_{};
    std::size_t leaf_max_size_ = 10;
    /// Indices placed so far; the next new index must equal it.
    std::size_t point_count_ = 0;
    /// Set when a rebuild failed halfway (memory ran out): some slots may hold
    /// stale trees, so the forest refuses every later search and append.
    bool broken_ = false;
};

namespace detail {

/// Capacity for `need` elements, growing geometrically so that a long run of
/// small batches does not copy the whole store each time.
template <class V>
void grow_to(V& v, std::size_t need) {
    if (v.capacity() >= need) return;
    const std::size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
    v.reserve(std::max(need, doubled));
}

/// Fails, with the message placing would give, when some index in
/// [first, last] cannot be placed. Indices are placed in ascending order, so
/// the first one whose slot is beyond the forest, or which does not fit 32
/// bits, decides.
inline void check_placeable(std::size_t first, std::size_t last, std::size_t slot_count) {
    // An index needs slot s = its trailing one bits; s >= slot_count exactly
    // when its low slot_count bits are all ones.
    std::optional<std::size_t> outgrown;
    if (slot_count < 64) {
        const std::size_t all_ones = (std::size_t{1} << slot_count) - 1;
        // The smallest index >= first whose low slot_count bits are all ones.
        const std::size_t candidate = first - (first & all_ones) + all_ones;
        if (candidate >= first && candidate <= last) outgrown = candidate;
    } else if (last == std::numeric_limits<std::size_t>::max()) {
        outgrown = last;
    }
    constexpr std::size_t max_index = 0xFFFFFFFFu;
    const bool too_wide = last > max_index;
    const std::size_t first_too_wide = first > max_index ? first : max_index + 1;
    if (outgrown && (!too_wide || *outgrown < first_too_wide))
        panic(messages::forest_outgrown(*outgrown, slot_count));
    if (too_wide) IndexType::from_usize(first_too_wide);
}

}  // namespace detail

template <class T, class D, class M>
std::pair<std::size_t, std::size_t> DynamicKdTree<T, D, M>::append(std::span<const T> rows) {
    check_usable();
    const std::size_t start = n_total();
    const std::size_t m = rows.size() / source_.dim;
    if (m == 0) return {start, start};
    if (start != point_count_)
        panic_assert_eq(messages::forest_index_not_next(start, point_count_),
                        std::to_string(start), std::to_string(point_count_));
    const std::size_t last = start + m - 1;
    detail::check_placeable(start, last, slots_.size());
    // Room for everything placing writes, taken before anything changes, so
    // that running out of memory cannot leave the batch half placed. Slot j
    // receives (exactly 2^j indices) when some index of the batch has j
    // trailing one bits.
    detail::grow_to(source_.data, source_.data.size() + rows.size());
    detail::grow_to(tree_index_, start + m);
    for (std::size_t j = 0; j < slots_.size() && j < 63; ++j) {
        const std::size_t all_ones = (std::size_t{1} << j) - 1;
        const std::size_t candidate = start - (start & all_ones) + all_ones;
        if (candidate < start || candidate > last) break;
        slots_[j].vind.reserve(std::size_t{1} << j);
    }
    source_.push_rows(rows);
    place(start, last);
    return {start, start + m};
}

template <class T, class D, class M>
void DynamicKdTree<T, D, M>::place(std::size_t first, std::size_t last) {
    std::size_t max_pos = 0;
    for (std::size_t idx = first; idx <= last; ++idx) {
        const auto pos = static_cast<std::size_t>(std::countr_one(idx));
        if (pos >= slots_.size()) panic(messages::forest_outgrown(point_count_, slots_.size()));
        max_pos = std::max(max_pos, pos);
        if (tree_index_.size() < idx + 1) tree_index_.resize(idx + 1, -1);
        tree_index_[idx] = static_cast<std::int32_t>(pos);
        Slot<T, D>& target = slots_[pos];
        // Every smaller slot merges into the receiving one, removed points
        // included: they travel with their slot and stay hidden (-1).
        for (std::size_t j = 0; j < pos; ++j) {
            for (const std::uint32_t e : slots_[j].vind) {
                target.vind.push_back(e);
                if (tree_index_[e] != -1) tree_index_[e] = static_cast<std::int32_t>(pos);
            }
            slots_[j].vind.clear();
        }
        target.vind.push_back(IndexType::from_usize(idx));
        ++point_count_;
    }
    rebuild(max_pos);
}

template <class T, class D, class M>
void DynamicKdTree<T, D, M>::rebuild(std::size_t max_pos) {
    struct Guard {
        bool& broken;
        bool done = false;
        ~Guard() {
            if (!done) broken = true;
        }
    } guard{broken_};
    for (std::size_t j = 0; j <= max_pos; ++j) {
        Slot<T, D>& slot = slots_[j];
        slot.nodes.clear();
        if (slot.vind.empty()) continue;
        BoundingBox<T, D> box = make_zero_box<T>(dim_);
        const std::span<Interval<T>> box_span(box.data(), box.size());
        compute_bounding_box_over_indices<T>(source_, dim_.dim(), slot.vind, box_span);
        SubtreeBuilder<T, D>{source_, slot.vind, slot.nodes, dim_, leaf_max_size_, 0}.build(
            box_span);
        slot.bbox = std::move(box);
    }
    guard.done = true;
}

/// Configures an empty forest.
template <class T, class D>
class DynamicKdTreeBuilder {
public:
    /// `dim` is the row length (2 or 3 for ConstDim forests).
    DynamicKdTreeBuilder(std::size_t dim, D dim_kind) : dim_(dim), dim_kind_(dim_kind) {}

    /// Largest point count the forest will hold; sets the slot count. 0 is an internal failure.
    DynamicKdTreeBuilder& maximum_point_count(std::uint64_t n) {
        if (n == 0) panic(std::string(messages::FOREST_CAPACITY_ZERO));
        maximum_point_count_ = n;
        return *this;
    }

    /// Largest number of points in a leaf of every slot's tree (default 10;
    /// `leaf_size` in Python, which refuses 0 before it gets here).
    DynamicKdTreeBuilder& leaf_max_size(std::size_t n) {
        leaf_max_size_ = n;
        return *this;
    }

    template <class M>
    DynamicKdTree<T, D, M> build() const {
        OwnedRows<T> source = OwnedRows<T>::make({}, dim_);
        if (maximum_point_count_) {
            std::uint64_t values = 0, bytes = 0;
            if (__builtin_mul_overflow(*maximum_point_count_, dim_, &values) ||
                __builtin_mul_overflow(values, sizeof(T), &bytes) ||
                bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
                panic(std::string(messages::CAPACITY_OVERFLOW));
            source.data.reserve(static_cast<std::size_t>(values));
        }
        return DynamicKdTree<T, D, M>(std::move(source), slot_count(), dim_kind_, leaf_max_size_);
    }

    /// floor(log2(n)) + 1 for a capacity n, through the C library's log2 of
    /// the nearest double (truncated; NaN or negative gives 0); 30 without one.
    std::size_t slot_count() const {
        if (!maximum_point_count_) return DEFAULT_SLOT_COUNT;
        const double l = std::log2(static_cast<double>(*maximum_point_count_));
        std::uint64_t whole = 0;
        if (l >= 18446744073709551616.0)
            whole = std::numeric_limits<std::uint64_t>::max();
        else if (l > 0)
            whole = static_cast<std::uint64_t>(l);
        return static_cast<std::size_t>(whole) + 1;
    }

private:
    std::size_t dim_;
    D dim_kind_;
    std::size_t leaf_max_size_ = 10;
    std::optional<std::uint64_t> maximum_point_count_;
};

}  // namespace quorbelin
