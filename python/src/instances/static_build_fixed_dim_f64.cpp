// KDTree builds and box queries of the fixed-dimension float64 trees.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct StaticTreeOps<KdTree<double, ConstDim<2>, L2>>;
template struct StaticTreeOps<KdTree<double, ConstDim<3>, L2>>;

}  // namespace quorbelin::py
