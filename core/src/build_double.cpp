// The sequential double builders of the closed set of tree variants, compiled
// once here; build.hpp declares them extern.

#include "build.hpp"

namespace quorbelin {

QUORBELIN_BUILD_TEMPLATES(, double, DynDim)
QUORBELIN_BUILD_SUBTREE_TEMPLATE(, double, DynDim, detail::IndexedRangeFor)
QUORBELIN_BUILD_TEMPLATES(, double, ConstDim<1>)
QUORBELIN_BUILD_TEMPLATES(, double, ConstDim<2>)
QUORBELIN_BUILD_TEMPLATES(, double, ConstDim<3>)
QUORBELIN_BUILD_TEMPLATES(, double, ConstDim<4>)

}  // namespace quorbelin
