// The parallel double builders of the fixed dimensions 2 and 3 (the fixed trees,
// and the run-time dimension's small cases), compiled once here;
// build_parallel.hpp declares them extern.

#include "build_parallel.hpp"

namespace quorbelin {

QUORBELIN_BUILD_PARALLEL_TEMPLATES(, double, ConstDim<2>)
QUORBELIN_BUILD_PARALLEL_TEMPLATES(, double, ConstDim<3>)

}  // namespace quorbelin
