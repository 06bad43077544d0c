#pragma once
// The KDTree class: a kd-tree built once over a fixed point set.

#include <cstdint>
#include <variant>

#include "dim.hpp"
#include "frame.hpp"
#include "metric.hpp"
#include "tree_variants.hpp"

namespace quorbelin::py {

/// The fields of a KDTree instance; none changes after construction. The
/// metric, dtype and dim are those of the tree's type. Default fields hold an
/// empty float32 "l2" tree of dimension 0.
struct KDTreeFields {
    StaticTree tree{std::in_place_type<KdTree<float, DynDim, L2>>};  ///< the built tree
    std::uint64_t n = 0;          ///< number of points
    std::uint64_t leaf_size = 0;  ///< the constructor's leaf_size
};

using KDTreeObject = Instance<KDTreeFields>;

/// The class object, created once per process (new reference).
Ref static_tree_class();

}  // namespace quorbelin::py
