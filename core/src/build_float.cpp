// The sequential float builders of the closed set of tree variants, compiled
// once here; build.hpp declares them extern.

#include "build.hpp"

namespace quorbelin {

QUORBELIN_BUILD_TEMPLATES(, float, DynDim)
QUORBELIN_BUILD_SUBTREE_TEMPLATE(, float, DynDim, detail::IndexedRangeFor)
QUORBELIN_BUILD_TEMPLATES(, float, ConstDim<1>)
QUORBELIN_BUILD_TEMPLATES(, float, ConstDim<2>)
QUORBELIN_BUILD_TEMPLATES(, float, ConstDim<3>)
QUORBELIN_BUILD_TEMPLATES(, float, ConstDim<4>)

}  // namespace quorbelin
