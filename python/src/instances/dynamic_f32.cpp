// DynamicKDTree's float32 forests of any dimension: creation, appends and queries.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

template struct QueryOps<DynamicKdTree<float, DynDim, L2>>;
template struct ForestOps<DynamicKdTree<float, DynDim, L2>>;
template struct QueryOps<DynamicKdTree<float, DynDim, L1>>;
template struct ForestOps<DynamicKdTree<float, DynDim, L1>>;
template struct QueryOps<DynamicKdTree<float, DynDim, L2Simple>>;
template struct ForestOps<DynamicKdTree<float, DynDim, L2Simple>>;

}  // namespace quorbelin::py
