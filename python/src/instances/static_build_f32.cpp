// KDTree builds and box queries of the float32 trees of any dimension. The builder
// does not depend on the metric: core compiles it once (tree.cpp), and each
// tree's build here only attaches its metric.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct StaticTreeOps<KdTree<float, DynDim, L2>>;
template struct StaticTreeOps<KdTree<float, DynDim, L1>>;
template struct StaticTreeOps<KdTree<float, DynDim, L2Simple>>;
template struct StaticTreeOps<KdTree<float, DynDim, L2Fma>>;

}  // namespace quorbelin::py
