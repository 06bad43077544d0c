// KDTree k-nearest and radius queries on the float64 trees.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct QueryOps<KdTree<double, ConstDim<2>, L2>>;
template struct QueryOps<KdTree<double, ConstDim<3>, L2>>;
template struct QueryOps<KdTree<double, DynDim, L2>>;
template struct QueryOps<KdTree<double, DynDim, L1>>;
template struct QueryOps<KdTree<double, DynDim, L2Simple>>;
template struct QueryOps<KdTree<double, DynDim, L2Fma>>;

}  // namespace quorbelin::py
