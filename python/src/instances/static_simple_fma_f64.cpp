// Explicit instances of the per-tree work for KDTree's float64 "l2_simple" and "l2_fma" trees.
// Each file holds a few tree types so that no file compiles them all.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct QueryOps<KdTree<double, DynDim, L2Simple>>;
template struct StaticTreeOps<KdTree<double, DynDim, L2Simple>>;
template struct QueryOps<KdTree<double, DynDim, L2Fma>>;
template struct StaticTreeOps<KdTree<double, DynDim, L2Fma>>;

}  // namespace quorbelin::py
