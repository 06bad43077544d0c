// Explicit instances of the per-tree work for KDTree's fixed-dimension float64 trees.
// Each file holds a few tree types so that no file compiles them all.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct QueryOps<KdTree<double, ConstDim<2>, L2>>;
template struct StaticTreeOps<KdTree<double, ConstDim<2>, L2>>;
template struct QueryOps<KdTree<double, ConstDim<3>, L2>>;
template struct StaticTreeOps<KdTree<double, ConstDim<3>, L2>>;

}  // namespace quorbelin::py
