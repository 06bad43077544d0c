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
#include <vector>

#include "failure.hpp"
#include "scalar.hpp"

namespace quorbelin {

/// One radius hit: a dataset index and its distance to the query.
template <class I, class T>
struct ResultItem {
    I index;
    T dist;
};

/// The only tie policy: a point whose distance equals held ones goes after them,
/// so equal distances keep the descent's traversal order.
struct KeepInsertionOrder {};

/// Inserts (index, dist) into the sorted prefix [0, count) of two parallel slot
/// arrays of capacity `dists.size()`, dropping the last item of a full set.
/// Returns the new count. Callers only insert points strictly better than the
/// current k-th distance, so a full set always shifts at least once.
template <class T>
inline std::size_t add_point_to_sorted(std::span<std::uint32_t> indices, std::span<T> dists,
                                       std::size_t count, std::uint32_t index, T dist,
                                       KeepInsertionOrder = {}) {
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

/// The k nearest points, written straight into the caller's k slots. Allocates nothing.
template <class T>
class KnnResultSet {
public:
    KnnResultSet(std::span<std::uint32_t> out_indices, std::span<T> out_dists)
        : out_indices_(out_indices), out_dists_(out_dists) {}

    T worst_distance() const { return worst_; }

    void add_point(std::uint32_t index, T dist) {
        count_ = add_point_to_sorted(out_indices_, out_dists_, count_, index, dist);
        const std::size_t k = out_dists_.size();
        if (k > 0 && count_ == k) worst_ = out_dists_[k - 1];
    }

    std::size_t count() const { return count_; }

private:
    std::span<std::uint32_t> out_indices_;
    std::span<T> out_dists_;
    std::size_t count_ = 0;
    // The largest finite value, not +inf: an infinite distance is never admitted.
    T worst_ = Scalar<T>::max_value();
};

/// The k nearest points strictly closer than `radius`. Allocates nothing.
template <class T>
class RknnResultSet {
public:
    RknnResultSet(std::span<std::uint32_t> out_indices, std::span<T> out_dists, T radius)
        : out_indices_(out_indices), out_dists_(out_dists), radius_(radius), worst_(radius) {}

    T worst_distance() const { return worst_; }

    void add_point(std::uint32_t index, T dist) {
        count_ = add_point_to_sorted(out_indices_, out_dists_, count_, index, dist);
        const std::size_t k = out_dists_.size();
        if (k > 0 && count_ == k) worst_ = out_dists_[k - 1];
    }

    std::size_t count() const { return count_; }

private:
    std::span<std::uint32_t> out_indices_;
    std::span<T> out_dists_;
    std::size_t count_ = 0;
    T radius_;
    T worst_;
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
            panic("NaN distance in radius results");
        });
    }

private:
    std::vector<Item>& out_;
    T radius_;
};

}  // namespace quorbelin
