// The metric-free part of the static tree's build (`KdTreeBuilder::build_parts`)
// for the closed set of element types and dimension kinds, compiled once here;
// tree.hpp declares them extern, so that each metric's `build` is only a move.

#include "tree.hpp"

namespace quorbelin {

QUORBELIN_FOR_EACH_BUILD_KIND(QUORBELIN_TREE_BUILDER_TEMPLATES, )

}  // namespace quorbelin
