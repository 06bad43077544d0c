// The order of a batch's searches: Z-order keys and the counting sort that
// groups positions by key.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "query_order.hpp"

namespace quorbelin {
namespace {

TEST(OrderByKey, SortsByKeyAndKeepsPositionOrderAmongEqualKeys) {
    std::mt19937 rng(3);
    for (const unsigned key_bits : {0u, 1u, 5u, 20u}) {
        std::vector<std::uint32_t> keys(3000);
        for (auto& k : keys) k = key_bits == 0 ? 0 : rng() & ((1u << key_bits) - 1) & 0x3F3u;
        const std::vector<std::uint32_t> order = order_by_key(keys, key_bits);
        ASSERT_EQ(order.size(), keys.size());
        std::vector<std::uint32_t> seen(keys.size(), 0);
        for (const std::uint32_t p : order) ++seen.at(p);
        EXPECT_EQ(seen, std::vector<std::uint32_t>(keys.size(), 1)) << "not a permutation";
        for (std::size_t j = 1; j < order.size(); ++j) {
            const std::uint32_t a = order[j - 1], b = order[j];
            ASSERT_TRUE(keys[a] < keys[b] || (keys[a] == keys[b] && a < b))
                << "bits " << key_bits << " at " << j;
        }
    }
    EXPECT_TRUE(order_by_key({}, 7).empty());
}

TEST(ZOrder, KeysGrowAlongEachAxisAndInterleaveTheCells) {
    // 64 queries: 6 key bits over 3 dimensions, 2 bits (4 cells) per coordinate.
    const std::vector<Interval<double>> box = {{0.0, 4.0}, {0.0, 4.0}, {-2.0, 2.0}};
    const ZOrder<double> z(box, 3, 64);
    ASSERT_EQ(z.key_bits(), 6u);
    const auto key = [&](double x, double y, double w) {
        const double q[3] = {x, y, w};
        return z.key(q);
    };
    // Cells (1, 2, 3): bits x1 y1 w1 x0 y0 w0 = 0 1 1 1 0 1.
    EXPECT_EQ(key(1.5, 2.5, 1.9), 0b011101u);
    EXPECT_EQ(key(0.0, 0.0, -2.0), 0u);
    EXPECT_EQ(key(3.99, 3.99, 1.99), 63u);
    std::uint32_t previous = 0;
    for (double x = 0.0; x < 4.0; x += 0.25) {
        const std::uint32_t k = key(x, 1.0, 0.0);
        EXPECT_GE(k, previous) << x;
        previous = k;
    }
}

TEST(ZOrder, OutsideTheBoxNaNAndDegenerateDimensionsStillGiveKeys) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A flat dimension and an infinite one add zeros; the last is usable.
    const std::vector<Interval<double>> box = {{1.0, 1.0}, {-inf, 0.0}, {0.0, 8.0}};
    const ZOrder<double> z(box, 3, 1 << 9);  // 3 bits per coordinate
    const auto key = [&](double a, double b, double c) {
        const double q[3] = {a, b, c};
        return z.key(q);
    };
    EXPECT_EQ(key(5.0, 7.0, 0.5), 0u);
    EXPECT_EQ(key(5.0, 7.0, 7.5), 0b001001001u);
    // Beyond the box: the nearest cell; NaN: cell 0.
    EXPECT_EQ(key(0.0, 0.0, 100.0), key(0.0, 0.0, 7.9));
    EXPECT_EQ(key(0.0, 0.0, -100.0), 0u);
    EXPECT_EQ(key(0.0, 0.0, inf), key(0.0, 0.0, 7.9));
    EXPECT_EQ(key(nan, nan, nan), 0u);
}

TEST(ZOrder, ManyDimensionsTakeOneBitFromEachLeadingCoordinate) {
    const std::vector<Interval<float>> box(64, Interval<float>{0.0f, 1.0f});
    const ZOrder<float> z(box, 64, 20000);  // 15 key bits
    ASSERT_EQ(z.key_bits(), 15u);
    std::vector<float> q(64, 0.25f);
    EXPECT_EQ(z.key(q.data()), 0u);
    q[0] = 0.75f;  // the first coordinate is the key's top bit
    EXPECT_EQ(z.key(q.data()), 1u << 14);
    q[20] = 0.75f;  // past the leading 15: no effect
    EXPECT_EQ(z.key(q.data()), 1u << 14);
    // An empty box (a tree without points) gives no key bits at all.
    EXPECT_EQ(ZOrder<float>({}, 64, 20000).key_bits(), 0u);
}

}  // namespace
}  // namespace quorbelin
