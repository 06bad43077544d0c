#pragma once
// One static kd-tree and its builder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "node.hpp"

namespace quorbelin {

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
};

}  // namespace quorbelin
