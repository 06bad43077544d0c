// The parallel double builders of the run-time dimension, with the fixed
// dimensions 1 and 4 that only it uses, compiled once here;
// build_parallel.hpp declares them extern.

#include "build_parallel.hpp"

namespace quorbelin {

QUORBELIN_BUILD_PARALLEL_TEMPLATES(, double, DynDim)
QUORBELIN_BUILD_FILLED_PARALLEL_TEMPLATE(, double, DynDim, detail::IndexedRangeFor)
QUORBELIN_BUILD_PARALLEL_TEMPLATES(, double, ConstDim<1>)
QUORBELIN_BUILD_PARALLEL_TEMPLATES(, double, ConstDim<4>)

}  // namespace quorbelin
