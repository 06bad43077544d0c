#pragma once
// One static kd-tree and its builder.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "node.hpp"
#include "result_set.hpp"
#include "search.hpp"

namespace quorbelin {

namespace detail {
inline void check_slot_lengths(const char* what, std::size_t indices, std::size_t dists) {
    if (indices != dists) panic_assert_eq(what, std::to_string(indices), std::to_string(dists));
}
}  // namespace detail

/// One static tree, built once and never changed. Generic over the element
/// type, the dimension kind and the metric (which carries no data).
/// An empty tree has no `vind` entries, no nodes, a root box of [0, 0]
/// intervals and size 0.
template <class T, class D, class M>
struct KdTree {
    /// The points, in the order they were given.
    OwnedRows<T> source;
    /// Permutation of 0..size-1; each leaf owns a contiguous range of it.
    std::vector<std::uint32_t> vind;
    /// Pre-order node array, root at 0.
    std::vector<Node<T>> nodes;
    /// Tight box of all points.
    BoundingBox<T, D> root_bbox;
    /// The dimension; takes no space for `ConstDim`.
    [[no_unique_address]] D dim;
    /// Largest number of points in a leaf, at least 1.
    std::size_t leaf_max_size = 10;
    /// Number of points.
    std::size_t size = 0;

    /// The read-only view the searches work on.
    TreeView<T, D> view() const {
        return TreeView<T, D>{source, nodes, vind,
                              std::span<const Interval<T>>(root_bbox.data(), root_bbox.size()),
                              dim};
    }

    /// The k = out_dists.size() nearest points to `query`, nearest first, written
    /// into the slots; slots past the last hit keep the caller's fill values.
    void knn_search(std::span<const T> query, std::span<std::uint32_t> out_indices,
                    std::span<T> out_dists, float eps) const {
        detail::check_slot_lengths("knn_search: out_indices/out_dists length mismatch", out_indices.size(),
                                   out_dists.size());
        KnnResultSet<T> rs(out_indices, out_dists);
        search_from_root<M>(view(), rs, AcceptAll{}, query, eps);
    }

    /// As `knn_search`, keeping only points strictly closer than `radius`.
    void rknn_search(std::span<const T> query, std::span<std::uint32_t> out_indices,
                     std::span<T> out_dists, T radius, float eps) const {
        detail::check_slot_lengths("rknn_search: out_indices/out_dists length mismatch", out_indices.size(),
                                   out_dists.size());
        RknnResultSet<T> rs(out_indices, out_dists, radius);
        search_from_root<M>(view(), rs, AcceptAll{}, query, eps);
    }

    /// Every point strictly closer than `radius`, replacing the contents of `out`:
    /// in traversal order, or by ascending distance (stable) when `sorted`.
    void radius_search_with(std::span<const T> query,
                            std::vector<ResultItem<std::uint32_t, T>>& out, bool sorted,
                            T radius, float eps) const {
        out.clear();
        RadiusResultSet<T> rs(out, radius);
        search_from_root<M>(view(), rs, AcceptAll{}, query, eps);
        if (sorted) rs.sort();
    }

    /// Indices of the points inside the inclusive box, high side first at every node.
    std::vector<std::uint32_t> find_within_box(std::span<const Interval<T>> bounds) const {
        return quorbelin::find_within_box(view(), bounds);
    }
};

}  // namespace quorbelin
