/*
 * Explicitly instantiates the subtree builder and the middle split once for each listed pair of
 * element type and dimension kind, so their code is compiled here for other translation units to
 * link against.
 */
#include "build.hpp"

namespace quorbelin {

// The builders of the closed set of tree variants are compiled here once.
#define QUORBELIN_BUILD_INSTANTIATE(T, D)                                                    \
    template struct SubtreeBuilder<T, D>;                                                    \
    template SplitChoice<T> middle_split<T, D>(const OwnedRows<T>&, D,                       \
                                               std::span<std::uint32_t>,                     \
                                               std::span<const Interval<T>>);
// Each line expands to two explicit instantiations for one pair, covering float and double with a
// run-time dimension or a fixed dimension of 2 or 3.
QUORBELIN_BUILD_INSTANTIATE(float, DynDim)
QUORBELIN_BUILD_INSTANTIATE(double, DynDim)
QUORBELIN_BUILD_INSTANTIATE(float, ConstDim<2>)
QUORBELIN_BUILD_INSTANTIATE(double, ConstDim<2>)
QUORBELIN_BUILD_INSTANTIATE(float, ConstDim<3>)
QUORBELIN_BUILD_INSTANTIATE(double, ConstDim<3>)
#undef QUORBELIN_BUILD_INSTANTIATE

}  // namespace quorbelin
