// The result sets on their own: slot order, ties, bounds and the sorted-insert check.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "expect_panic.hpp"
#include "result_set.hpp"

namespace quorbelin {
namespace {

TEST(ResultSets, KnnKeepsSortedPrefixAndInsertionOrderOnTies) {
    std::vector<std::uint32_t> idx(3, 99);
    std::vector<double> dst(3, -1.0);
    KnnResultSet<double> rs(idx, dst);
    EXPECT_EQ(rs.worst_distance(), std::numeric_limits<double>::max());
    struct Step {
        std::uint32_t index;
        double dist;
    };
    // Admission is the caller's job; feed only points the descent would admit.
    for (Step s : {Step{0, 5.0}, Step{1, 2.0}, Step{2, 5.0}}) {
        ASSERT_LT(s.dist, rs.worst_distance());
        rs.add_point(s.index, s.dist);
    }
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 0, 2}));  // equal 5.0s in arrival order
    EXPECT_EQ(rs.worst_distance(), 5.0);
    rs.add_point(3, 2.0);  // ties with slot 0, goes after it; drops the last 5.0
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 3, 0}));
    EXPECT_EQ(dst, (std::vector<double>{2.0, 2.0, 5.0}));
    EXPECT_EQ(rs.count(), 3u);
}

TEST(ResultSets, UnfilledSlotsKeepCallerFillAndBoundsStart) {
    std::vector<std::uint32_t> idx(4, 7);
    std::vector<float> dst(4, std::numeric_limits<float>::infinity());
    RknnResultSet<float> rs(idx, dst, 2.5f);
    EXPECT_EQ(rs.worst_distance(), 2.5f);
    rs.add_point(1, 1.0f);
    EXPECT_EQ(rs.worst_distance(), 2.5f);  // not full: the radius stays the bound
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 7, 7, 7}));
    EXPECT_TRUE(std::isinf(dst[1]));

    std::vector<std::uint32_t> none_idx;
    std::vector<float> none_dst;
    KnnResultSet<float> zero(none_idx, none_dst);
    zero.add_point(0, 1.0f);  // k = 0: nothing written, bound unchanged
    EXPECT_EQ(zero.count(), 0u);
    EXPECT_EQ(zero.worst_distance(), std::numeric_limits<float>::max());
}

TEST(ResultSets, RadiusAppendsAfterExistingAndSortsStably) {
    using Item = ResultItem<std::uint32_t, double>;
    std::vector<Item> out{{10, 3.0}};
    RadiusResultSet<double> rs(out, 4.0);
    EXPECT_EQ(rs.worst_distance(), 4.0);
    rs.add_point(1, 1.0);
    rs.add_point(2, 3.0);
    rs.add_point(3, 1.0);
    rs.sort();
    std::vector<std::uint32_t> order;
    for (const Item& it : out) order.push_back(it.index);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 10, 2}));
}

TEST(ResultSets, SortedInsertFailsOnInconsistentCount) {
    std::vector<std::uint32_t> idx(2);
    std::vector<double> dst(2);
    expect_panic([&] { add_point_to_sorted<double>(idx, dst, 5, 0, 1.0); },
                 "index out of bounds: the len is 2 but the index is 4");
}

}  // namespace
}  // namespace quorbelin
