// KDTree k-nearest and radius queries on the float32 trees.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct QueryOps<KdTree<float, ConstDim<2>, L2>>;
template struct QueryOps<KdTree<float, ConstDim<3>, L2>>;
template struct QueryOps<KdTree<float, DynDim, L2>>;
template struct QueryOps<KdTree<float, DynDim, L1>>;
template struct QueryOps<KdTree<float, DynDim, L2Simple>>;
template struct QueryOps<KdTree<float, DynDim, L2Fma>>;

}  // namespace quorbelin::py
