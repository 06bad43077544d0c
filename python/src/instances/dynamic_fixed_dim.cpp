// DynamicKDTree's fixed-dimension forests: creation, appends and queries.

#include "tree_ops_impl.hpp"

namespace quorbelin::py {

// Each pair instantiates the query work and the forest work for one tree type; at fixed dimension
// only the L2 metric is given.
template struct QueryOps<DynamicKdTree<float, ConstDim<2>, L2>>;
template struct ForestOps<DynamicKdTree<float, ConstDim<2>, L2>>;
template struct QueryOps<DynamicKdTree<float, ConstDim<3>, L2>>;
template struct ForestOps<DynamicKdTree<float, ConstDim<3>, L2>>;
// The same two and three dimensions again, with double coordinates.
template struct QueryOps<DynamicKdTree<double, ConstDim<2>, L2>>;
template struct ForestOps<DynamicKdTree<double, ConstDim<2>, L2>>;
template struct QueryOps<DynamicKdTree<double, ConstDim<3>, L2>>;
template struct ForestOps<DynamicKdTree<double, ConstDim<3>, L2>>;

}  // namespace quorbelin::py
