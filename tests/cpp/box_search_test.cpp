// The box walk against a scan, its visiting order and its NaN rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "search_oracle.hpp"

namespace quorbelin {
namespace {

template <class T, class D>
void check_box_against_scan(std::size_t dim) {
    auto pts = random_points<T>(3000, dim, 31);
    auto tree = make_tree<T, D, L2>(pts, dim, 5);
    std::mt19937 rng(32);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int t = 0; t < 30; ++t) {
        std::vector<Interval<T>> b(dim);
        for (auto& iv : b) {
            T a = T(u(rng)), c = T(u(rng));
            iv = {std::min(a, c), std::max(a, c)};
        }
        // Put one box edge exactly on a stored coordinate: bounds are inclusive.
        b[0].low = pts[dim * std::size_t(t)];
        auto got = tree.find_within_box(b);
        std::vector<std::uint32_t> want;
        for (std::size_t p = 0; p < 3000; ++p) {
            bool in = true;
            for (std::size_t d = 0; d < dim; ++d)
                in = in && !(b[d].low > pts[p * dim + d]) && !(pts[p * dim + d] > b[d].high);
            if (in) want.push_back(std::uint32_t(p));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }
}

TEST(BoxSearch, MatchesScanForEveryDimensionKind) {
    check_box_against_scan<double, ConstDim<2>>(2);
    check_box_against_scan<float, ConstDim<3>>(3);
    check_box_against_scan<double, DynDim>(5);
}

TEST(BoxSearch, OrderAndNaNRules) {
    // Points 0, 1, 2, 3 on a line with leaf size 1: root splits at 1.5, so the
    // high side (2, 3) comes first and within it the high leaf first.
    auto tree = make_tree<double, DynDim, L2>({0, 1, 2, 3}, 1, 1);
    std::vector<Interval<double>> all{{-kInf, kInf}};
    EXPECT_EQ(tree.find_within_box(all), (std::vector<std::uint32_t>{3, 2, 1, 0}));
    std::vector<Interval<double>> point{{2.0, 2.0}};
    EXPECT_EQ(tree.find_within_box(point), (std::vector<std::uint32_t>{2}));
    std::vector<Interval<double>> inverted{{2.5, 0.5}};
    EXPECT_TRUE(tree.find_within_box(inverted).empty());
    // A NaN bound stops the walk at nodes split on that dimension...
    std::vector<Interval<double>> nan_low{{kNaN, kInf}};
    EXPECT_EQ(tree.find_within_box(nan_low), (std::vector<std::uint32_t>{3}));
    // ...but rejects nothing when the root is a leaf.
    auto leaf = make_tree<double, DynDim, L2>({0, 1, 2, 3}, 1, 10);
    EXPECT_EQ(leaf.find_within_box(nan_low), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // A NaN coordinate passes every test of its dimension.
    auto with_nan = make_tree<double, DynDim, L2>({0, 0, kNaN, 5, 9, 9}, 2, 10);
    std::vector<Interval<double>> box{{-1, 1}, {-1, 6}};
    EXPECT_EQ(with_nan.find_within_box(box), (std::vector<std::uint32_t>{0, 1}));
    auto empty = make_tree<double, DynDim, L2>({}, 1, 10);
    EXPECT_TRUE(empty.find_within_box(all).empty());
}

TEST(BoxSearch, NaNCoordinatesHideNoPointInTheBox) {
    // The root's low side starts with the NaN point: its split value is NaN.
    auto tree = make_tree<double, DynDim, L2>({kNaN, 0, 1, 2}, 1, 1);
    std::vector<Interval<double>> box{{-1.0, 0.5}};
    auto got = tree.find_within_box(box);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1}));  // a NaN coordinate is never rejected
}

}  // namespace
}  // namespace quorbelin
