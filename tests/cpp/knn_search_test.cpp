// k-nearest search on every tree variant and fixed-dimension pairing, against an exhaustive scan.

#include <gtest/gtest.h>

#include "search_oracle.hpp"

namespace quorbelin {
namespace {

TEST(KnnSearch, MatchesExhaustiveScanForEveryVariant) {
    check_knn_against_brute<double, ConstDim<2>, L2>(500, 2, 3, 1);
    check_knn_against_brute<float, ConstDim<3>, L2>(500, 3, 10, 2);
    check_knn_against_brute<double, DynDim, L2>(400, 9, 4, 3);
    check_knn_against_brute<float, DynDim, L2>(400, 33, 8, 4);
    check_knn_against_brute<double, DynDim, L1>(400, 5, 1, 5);
    check_knn_against_brute<float, DynDim, L2Simple>(400, 4, 6, 6);
    check_knn_against_brute<double, DynDim, L2Fma>(400, 16, 5, 7);
}

// A fixed dimension takes the metric's unrolled distance: each pairing must
// report its own metric's distances, bit for bit, and a single coordinate
// must not read past the query.
TEST(KnnSearch, FixedDimensionsUseTheirMetricsDistance) {
    check_knn_against_brute<double, ConstDim<1>, L2>(300, 1, 3, 8);
    check_knn_against_brute<float, ConstDim<1>, L1>(300, 1, 2, 9);
    check_knn_against_brute<double, ConstDim<2>, L1>(500, 2, 3, 10);
    check_knn_against_brute<float, ConstDim<3>, L1>(500, 3, 4, 11);
    check_knn_against_brute<double, ConstDim<2>, L2Simple>(500, 2, 5, 12);
    check_knn_against_brute<float, ConstDim<3>, L2Fma>(500, 3, 6, 13);
}

}  // namespace
}  // namespace quorbelin
