#pragma once
// The dynamic forest: a growable index over an append-only point store.
//
// Slot i is empty or holds exactly 2^i dataset indices, so the occupied slots
// are the one bits of the number of points placed. A new index goes into the
// slot numbered by its count of trailing one bits, and every smaller slot is
// merged into it; each batch rebuilds the affected slots once, at its end.
// Each slot keeps its own copy of its rows in leaf order and one live flag per
// row, so a leaf scan reads points and flags in one sequential pass. Removal is
// lazy: the point's flag is cleared (found through `where_`) and the point
// stays in its sub-tree, moving with it (flag included) in later merges; the
// searches skip it before computing any distance. One result set runs over
// all slots in ascending order, so the bound found in the small slots prunes
// the large ones (a slot whose box lies no nearer than that bound is not
// descended at all), and ties go to the lower slot.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "build_parallel.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "messages.hpp"
#include "node.hpp"
#include "pool.hpp"
#include "result_set.hpp"
#include "scalar.hpp"
#include "search.hpp"

namespace quorbelin {

/// One sub-tree of the forest.
template <class T, class D>
struct Slot {
    /// Dataset indices of this sub-tree in leaf order; leaves own ranges of it.
    std::vector<std::uint32_t> vind;
    /// Node array, root at 0; empty when the slot holds no tree.
    std::vector<Node<T>> nodes;
    /// Tight box of the sub-tree's points.
    BoundingBox<T, D> bbox;
    /// Row i holds point vind[i]: a leaf scan streams through one block
    /// instead of jumping through the append-order store.
    OwnedRows<T> rows;
    /// Per position, 1 while the point there is not removed; read in the same
    /// order as `rows`, so the tombstone test costs no extra cache miss.
    std::vector<std::uint8_t> live;
    /// Positions whose `live` entry is 1.
    std::size_t live_count = 0;
};

/// Slots of a forest created without a capacity: at most 2^30 - 1 points.
inline constexpr std::size_t DEFAULT_SLOT_COUNT = 30;

/// Slots of at least this many points are rebuilt on the process-wide pool.
inline constexpr std::size_t PARALLEL_REBUILD_MIN_POINTS = std::size_t{1} << 16;

/// Most rows a forest holds: slot 32 would need 2^32 positions, whose leaf
/// offsets do not fit 32 bits.
inline constexpr std::uint64_t FOREST_MAX_POINTS = 0xFFFFFFFFu;

namespace detail {

/// Test hook: when >= 0, the number of allocation sites of an append still
/// allowed to succeed; the next one throws std::bad_alloc. -1 (always, outside
/// tests) disables it.
inline std::atomic<std::int64_t> append_failure_countdown{-1};

/// Marks a point where an append allocates, so tests can make it fail there.
inline void append_allocation_site() {
    const std::int64_t left = append_failure_countdown.load(std::memory_order_relaxed);
    if (left < 0) [[likely]]
        return;
    append_failure_countdown.store(left - 1, std::memory_order_relaxed);
    if (left == 0) throw std::bad_alloc();
}

/// Hides removed points: positions are a slot's leaf order, as are the flags.
struct LiveFilter {
    std::span<const std::uint8_t> live;

    bool accepts(std::uint32_t position) const {
        if (position >= live.size()) panic_index(live.size(), position);
        return live[position] != 0;
    }
};

/// Forwards the hits of one slot, whose searches see leaf positions, to the
/// caller's result set as dataset indices. Only hits pay for the lookup.
template <class RS>
struct SlotHits {
    RS& inner;
    const std::uint32_t* ids;

    auto worst_distance() const { return inner.worst_distance(); }
    template <class T>
    void add_point(std::uint32_t position, T dist) {
        inner.add_point(ids[position], dist);
    }
};

}  // namespace detail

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
    /// half-open index range. The new sub-trees are built beside the old ones
    /// and swapped in only when all are built, so any failure (limits, memory)
    /// leaves the forest exactly as it was.
    std::pair<std::size_t, std::size_t> append(std::span<const T> rows);

    /// True when idx was live and is now removed; no tree changes.
    bool remove_point(std::uint64_t idx) {
        if (idx >= point_count_) return false;
        const auto [slot, position] = locate(where_[idx]);
        std::uint8_t& flag = slots_[slot].live[position];
        if (flag == 0) return false;
        flag = 0;
        --slots_[slot].live_count;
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

    /// As `KdTree::ordering_box`: the box of the slot that holds the most
    /// points (at least half of them), empty while no slot has a tree.
    std::span<const Interval<T>> ordering_box() const {
        const Slot<T, D>* slot = largest_slot();
        if (slot == nullptr) return {};
        return std::span<const Interval<T>>(slot->bbox.data(), slot->bbox.size());
    }

private:
    friend class DynamicKdTreeBuilder<T, D>;
    /// Tests read the slot layout and simulate a failed rebuild through this.
    friend struct DynamicKdTreeTestAccess;

    // Slot i holds 2^i points: the last one with a tree holds the most.
    const Slot<T, D>* largest_slot() const {
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it)
            if (!it->nodes.empty()) return &*it;
        return nullptr;
    }

    DynamicKdTree(OwnedRows<T> source, std::size_t slot_count, D dim, std::size_t leaf_max_size)
        : source_(std::move(source)), slots_(slot_count), dim_(dim),
          leaf_max_size_(leaf_max_size) {
        for (Slot<T, D>& slot : slots_) {
            slot.bbox = make_zero_box<T>(dim_);
            slot.rows.dim = source_.dim;
        }
    }

    void check_usable() const {
        if (broken_) panic(std::string(messages::FOREST_BROKEN));
    }

    /// A point's place as `where_` stores it: slot s's positions start at
    /// 2^s - 1, so the slot is recovered from the highest bit of place + 1.
    static std::uint32_t place_of(std::size_t slot, std::size_t position) {
        return static_cast<std::uint32_t>((std::size_t{1} << slot) - 1 + position);
    }
    static std::pair<std::size_t, std::size_t> locate(std::uint32_t place) {
        const auto slot = static_cast<std::size_t>(std::bit_width(std::uint64_t{place} + 1) - 1);
        return {slot, place - ((std::size_t{1} << slot) - 1)};
    }

    /// Whether slots the descent could admit nothing from are passed over;
    /// tests turn it off to compare against a search of every slot.
    enum class SlotSkip { Allowed, Never };

    /// One query over every slot, smallest first, with one result set and one
    /// query frame; `after_slot` runs after each slot that counts as searched.
    template <class Probe = NoSearchProbe, SlotSkip Skip = SlotSkip::Allowed, class RS,
              class AfterSlot>
    void walk_slots(RS& rs, std::span<const T> query, float eps, AfterSlot&& after_slot) const {
        check_usable();
        // Prepared at the first slot searched, which is where a short query fails.
        std::optional<detail::QueryFrame<T, D>> frame;
        for (const Slot<T, D>& slot : slots_) {
            if (slot.nodes.empty()) continue;
            if (slot.live_count == 0) {
                // Its search could admit nothing; what follows a searched slot still runs.
                after_slot();
                continue;
            }
            const std::size_t n = slot.vind.size();
            if (n > positions_.size()) panic_index(positions_.size(), n);
            if (!frame) {
                detail::check_query_length(query.size(), dim_.dim());
                frame.emplace(query, dim_, eps);
            }
            const std::span<const Interval<T>> box(slot.bbox.data(), slot.bbox.size());
            if (Skip == SlotSkip::Allowed && admits_nothing(*frame, box, rs.worst_distance())) {
                after_slot();
                continue;
            }
            const TreeView<T, D> view{slot.rows, slot.nodes,
                                      std::span<const std::uint32_t>(positions_.data(), n), box,
                                      dim_, true, nan_free_};
            detail::SlotHits<RS> hits{rs, slot.vind.data()};
            frame->template descend<M, Probe>(view, hits, detail::LiveFilter{slot.live});
            after_slot();
        }
    }

    /// True when no point of the slot with box `box` can be admitted below
    /// `worst`: admission is strict and the bound never rises during a call,
    /// so a lower bound on every computed distance that is >= worst means the
    /// descent would add nothing. The bound is the leaf distance to the query
    /// clamped into the box, exact for the metrics marked
    /// `ClampBoundsLeafDistance` (L2, L1, L2Simple; all forest metrics). Not
    /// the descent's `mindist`, whose association differs from the leaf sums.
    /// No skip once any row has a NaN (the box may then leave points out), and
    /// a NaN bound or worst compares false: the slot is searched.
    bool admits_nothing(detail::QueryFrame<T, D>& frame, std::span<const Interval<T>> box,
                        T worst) const {
        if constexpr (ClampBoundsLeafDistance<M>) {
            return nan_free_ && frame.template distance_to_clamped<M>(box) >= worst;
        } else {
            return false;
        }
    }

    /// Builds the sub-tree of `slot.vind` (dataset indices, in merge order)
    /// and its leaf-order rows and flags; `is_live` gives each point's flag.
    template <class IsLive>
    void build_slot(Slot<T, D>& slot, IsLive&& is_live) const;

    /// Every row ever added, in dataset-index order; only appended to.
    OwnedRows<T> source_;
    /// Fixed in number when the forest is created.
    std::vector<Slot<T, D>> slots_;
    /// Per placed index: its slot and position, as `place_of` encodes them.
    std::vector<std::uint32_t> where_;
    /// 0, 1, 2, ...: the leaf positions every slot's view reports, long
    /// enough for the largest slot.
    std::vector<std::uint32_t> positions_;
    /// Removed points; they stay in their slots until the end, hidden by their flag.
    std::size_t removed_count_ = 0;
    [[no_unique_address]] D dim_{};
    std::size_t leaf_max_size_ = 10;
    /// Indices placed so far; the next new index must equal it.
    std::size_t point_count_ = 0;
    /// A forest that must not be searched or grown any more. Appends never
    /// set it (they change nothing unless they succeed); it stays as a guard.
    bool broken_ = false;
    /// No row added so far has a NaN coordinate (see TreeView::nan_free).
    bool nan_free_ = true;
};

namespace detail {

/// Capacity for `need` elements, growing geometrically so that a long run of
/// small batches does not copy the whole store each time.
template <class V>
void grow_to(V& v, std::size_t need) {
    if (v.capacity() >= need) return;
    append_allocation_site();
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

/// The refusal text when m more rows after `start` would pass the forest's
/// row limit, or nothing when they fit.
inline std::optional<std::string> row_limit_refusal(std::uint64_t start, std::uint64_t m) {
    if (m <= FOREST_MAX_POINTS && start <= FOREST_MAX_POINTS - m) return std::nullopt;
    return messages::forest_row_limit(m, start, FOREST_MAX_POINTS);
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
    if (const auto refusal = detail::row_limit_refusal(start, m)) panic(*refusal);

    // Everything below allocates or may fail, and touches only new storage,
    // capacity, or rows past the end that a failure cuts off again.
    detail::grow_to(source_.data, source_.data.size() + rows.size());
    detail::grow_to(where_, start + m);

    // Replay the placement on copies of the slots' index lists: index idx goes
    // to slot countr_one(idx), preceded by every smaller slot in ascending
    // order; the merged lists keep their current (leaf) order.
    std::size_t max_pos = 0;
    for (std::size_t idx = start; idx <= last; ++idx)
        max_pos = std::max(max_pos, static_cast<std::size_t>(std::countr_one(idx)));
    std::vector<Slot<T, D>> fresh;
    detail::append_allocation_site();
    fresh.resize(max_pos + 1);
    for (std::size_t j = 0; j <= max_pos; ++j) {
        fresh[j].rows.dim = source_.dim;
        if (slots_[j].vind.empty()) continue;
        detail::append_allocation_site();
        fresh[j].vind = slots_[j].vind;
    }
    for (std::size_t idx = start; idx <= last; ++idx) {
        const auto pos = static_cast<std::size_t>(std::countr_one(idx));
        std::vector<std::uint32_t>& target = fresh[pos].vind;
        detail::append_allocation_site();
        target.reserve(std::size_t{1} << pos);
        for (std::size_t j = 0; j < pos; ++j) {
            target.insert(target.end(), fresh[j].vind.begin(), fresh[j].vind.end());
            fresh[j].vind.clear();
        }
        target.push_back(static_cast<std::uint32_t>(idx));
    }
    std::size_t largest = 0;
    for (const Slot<T, D>& slot : fresh) largest = std::max(largest, slot.vind.size());
    if (positions_.size() < largest) {
        // Extra entries are never read, so growing is harmless even if the
        // append fails later.
        detail::append_allocation_site();
        positions_.reserve(largest);
        while (positions_.size() < largest)
            positions_.push_back(static_cast<std::uint32_t>(positions_.size()));
    }

    const bool nan_free_after = nan_free_ && free_of_nan<T>(rows);
    const std::size_t old_values = source_.data.size();
    source_.push_rows(rows);  // within the capacity taken above: cannot fail
    try {
        const auto is_live = [&](std::uint32_t id) {
            if (id >= start) return true;
            const auto [slot, position] = locate(where_[id]);
            return slots_[slot].live[position] != 0;
        };
        for (Slot<T, D>& slot : fresh) {
            build_slot(slot, is_live);
            // An empty slot's box is allocated here too, so the commit only moves.
            if (slot.nodes.empty()) slot.bbox = make_zero_box<T>(dim_);
        }
    } catch (...) {
        source_.data.resize(old_values);
        throw;
    }

    // Commit: nothing below allocates or throws.
    where_.resize(start + m);
    for (std::size_t j = 0; j <= max_pos; ++j) {
        const std::vector<std::uint32_t>& ids = fresh[j].vind;
        for (std::size_t i = 0; i < ids.size(); ++i) where_[ids[i]] = place_of(j, i);
        slots_[j] = std::move(fresh[j]);
    }
    // Removing a point later does not clear this: the forest stays unpruned.
    nan_free_ = nan_free_after;
    point_count_ = last + 1;
    return {start, start + m};
}

template <class T, class D, class M>
template <class IsLive>
void DynamicKdTree<T, D, M>::build_slot(Slot<T, D>& slot, IsLive&& is_live) const {
    if (slot.vind.empty()) return;
    detail::append_allocation_site();
    BoundingBox<T, D> box = make_zero_box<T>(dim_);
    const std::span<Interval<T>> box_span(box.data(), box.size());
    compute_bounding_box_over_indices<T>(source_, dim_.dim(), slot.vind, box_span);
    detail::append_allocation_site();
    if (slot.vind.size() >= PARALLEL_REBUILD_MIN_POINTS) {
        // Same tree, bit for bit, as the sequential builder; the pool only
        // shortens the rare large merges.
        pool::global().run([&] {
            slot.nodes = build_subtree_parallel(source_, dim_, leaf_max_size_, 0,
                                                std::span<std::uint32_t>(slot.vind), box_span,
                                                parallel_depth_budget(slot.vind.size()));
        });
    } else {
        SubtreeBuilder<T, D>{source_, slot.vind, slot.nodes, dim_, leaf_max_size_, 0}.build(
            box_span);
    }
    slot.bbox = std::move(box);

    const std::size_t stride = source_.dim;
    detail::append_allocation_site();
    slot.rows.data.resize(slot.vind.size() * stride);
    detail::append_allocation_site();
    slot.live.resize(slot.vind.size());
    for (std::size_t i = 0; i < slot.vind.size(); ++i) {
        std::copy_n(source_.row(slot.vind[i]), stride, slot.rows.data.data() + i * stride);
        slot.live[i] = is_live(slot.vind[i]) ? 1 : 0;
        slot.live_count += slot.live[i];
    }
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
