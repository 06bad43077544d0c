// Explicit instances of the per-tree work for KDTree's float64 "l2" and "l1" trees of any dimension.
// Each file holds a few tree types so that no file compiles them all.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct QueryOps<KdTree<double, DynDim, L2>>;
template struct StaticTreeOps<KdTree<double, DynDim, L2>>;
template struct QueryOps<KdTree<double, DynDim, L1>>;
template struct StaticTreeOps<KdTree<double, DynDim, L1>>;

}  // namespace quorbelin::py
