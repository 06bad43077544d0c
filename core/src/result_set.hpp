#pragma once
// Result sets collect the hits of one query while a descent walks a tree.
// The descent reads one number, `worst_distance()`, both to admit a leaf point
// (strictly below it) and to decide whether a far cell is worth visiting.
//
// Distances are in metric units: squared for the l2 family, absolute sums for
// l1. No square root is taken anywhere.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "messages.hpp"
#include "scalar.hpp"

namespace quorbelin {

/// One radius hit: a dataset index and its distance to the query.
template <class I, class T>
struct ResultItem {
    I index;
    T dist;
};

/// Inserts (index, dist) into the sorted prefix [0, count) of two parallel slot
/// arrays of capacity `dists.size()`, dropping the last item of a full set.
/// Returns the new count. Callers only insert points strictly better than the
/// current k-th distance, so a full set always shifts at least once. A point
/// whose distance equals held ones goes after them, so equal distances keep
/// the descent's traversal order.
template <class T>
inline std::size_t add_point_to_sorted(std::span<std::uint32_t> indices, std::span<T> dists,
                                       std::size_t count, std::uint32_t index, T dist) {
    const std::size_t cap = dists.size();
    if (count > 0) {
        if (count - 1 >= dists.size()) panic_index(dists.size(), count - 1);
        if (count - 1 >= indices.size()) panic_index(indices.size(), count - 1);
    }
    std::size_t i = count;
    // `>` is false for NaN, which stops the scan; the set never holds NaN anyway.
    while (i > 0 && dists[i - 1] > dist) {
        if (i < cap) {
            dists[i] = dists[i - 1];
            indices[i] = indices[i - 1];
        }
        --i;
    }
    if (i < cap) {
        dists[i] = dist;
        indices[i] = index;
    }
    return count < cap ? count + 1 : count;
}

namespace detail {
inline void check_slot_lengths(std::string_view what, std::size_t indices, std::size_t dists) {
    if (indices != dists)
        panic_assert_eq(std::string(what), std::to_string(indices), std::to_string(dists));
}
}  // namespace detail

/// The k best points below a starting bound, sorted into the caller's k slots.
/// Allocates nothing. The bound is the k-th distance once k points are held,
/// the starting bound until then.
template <class T>
class SlotResultSet {
public:
    T worst_distance() const { return worst_; }

    // Inlined into the leaf scan: as a call it took a tenth of a 3-D search.
    [[gnu::always_inline]] void add_point(std::uint32_t index, T dist) {
        count_ = add_point_to_sorted(out_indices_, out_dists_, count_, index, dist);
        const std::size_t k = out_dists_.size();
        if (k > 0 && count_ == k) worst_ = out_dists_[k - 1];
    }

    std::size_t count() const { return count_; }

protected:
    SlotResultSet(std::span<std::uint32_t> out_indices, std::span<T> out_dists, T start_bound)
        : out_indices_(out_indices), out_dists_(out_dists), worst_(start_bound) {}

private:
    std::span<std::uint32_t> out_indices_;
    std::span<T> out_dists_;
    std::size_t count_ = 0;
    T worst_;
};

/// The k nearest points. The bound starts at the largest finite value, not
/// +inf: an infinite distance is never admitted.
template <class T>
class KnnResultSet : public SlotResultSet<T> {
public:
    KnnResultSet(std::span<std::uint32_t> out_indices, std::span<T> out_dists)
        : SlotResultSet<T>(out_indices, out_dists, Scalar<T>::max_value()) {}
};

/// The k nearest points strictly closer than `radius`.
template <class T>
class RknnResultSet : public SlotResultSet<T> {
public:
    RknnResultSet(std::span<std::uint32_t> out_indices, std::span<T> out_dists, T radius)
        : SlotResultSet<T>(out_indices, out_dists, radius) {}
};

/// Every point strictly closer than `radius`, appended in traversal order to the
/// caller's vector (after whatever it already holds).
template <class T>
class RadiusResultSet {
public:
    using Item = ResultItem<std::uint32_t, T>;

    RadiusResultSet(std::vector<Item>& out, T radius) : out_(out), radius_(radius) {}

    T worst_distance() const { return radius_; }

    void add_point(std::uint32_t index, T dist) { out_.push_back(Item{index, dist}); }

    /// Stable sort of the whole vector by ascending distance; ties keep traversal order.
    void sort() {
        if (out_.size() < 2) return;
        std::stable_sort(out_.begin(), out_.end(), [](const Item& a, const Item& b) {
            if (a.dist < b.dist) return true;
            if (b.dist < a.dist || a.dist == b.dist) return false;
            panic(std::string(messages::NAN_RADIUS_DISTANCE));
        });
    }

private:
    std::vector<Item>& out_;
    T radius_;
};

/// The k-nearest entries of the static tree and the forest: the two slot views
/// must be of equal length (checked before anything else), then
/// `search(result_set)` runs the index's walk with a fresh set over them.
template <class T, class Search>
void knn_into_slots(std::span<std::uint32_t> out_indices, std::span<T> out_dists,
                    Search&& search) {
    detail::check_slot_lengths(messages::KNN_SLOT_MISMATCH, out_indices.size(), out_dists.size());
    KnnResultSet<T> rs(out_indices, out_dists);
    search(rs);
}

/// As `knn_into_slots`, admitting only points strictly closer than `radius`.
template <class T, class Search>
void rknn_into_slots(std::span<std::uint32_t> out_indices, std::span<T> out_dists, T radius,
                     Search&& search) {
    detail::check_slot_lengths(messages::RKNN_SLOT_MISMATCH, out_indices.size(), out_dists.size());
    RknnResultSet<T> rs(out_indices, out_dists, radius);
    search(rs);
}

}  // namespace quorbelin
