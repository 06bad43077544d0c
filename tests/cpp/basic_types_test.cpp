/*
 * Unit tests of IndexType, OwnedRows, init_vind and the two bounding-box routines. They check
 * returned values and also the exact panic messages, so a change to a message's wording breaks
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "expect_panic.hpp"
#include "node.hpp"
#include "scalar.hpp"

namespace quorbelin {
namespace {

// Used both as point data and as an expected bound in the box table.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(IndexType, FromUsizeRejectsValuesBeyond32Bits) {
    // 0xFFFFFFFF is the largest value accepted; 2^32 is one past it.
    EXPECT_EQ(IndexType::from_usize(0xFFFFFFFFu), 0xFFFFFFFFu);
    expect_panic([] { IndexType::from_usize(std::size_t{1} << 32); },
                 "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(OwnedRows, MakeChecksDimensionBeforeLength) {
    // A dimension of 0 is refused even though 3 values would otherwise be a length problem, so the
    // dimension is checked first.
    expect_panic([] { OwnedRows<double>::make({1, 2, 3}, 0); }, "OwnedRows dimension must be > 0");
    expect_panic([] { OwnedRows<double>::make({1, 2, 3, 4}, 3); },
                 "OwnedRows data length 4 is not a multiple of dim 3");
    // Empty data is a whole number of rows for any dimension above 0.
    const auto empty = OwnedRows<float>::make({}, 3);
    EXPECT_EQ(empty.n_rows(), 0u);
}

TEST(OwnedRows, PushRowsAppendsWholeRowsOnly) {
    auto rows = OwnedRows<double>::make({1, 2}, 2);
    const std::vector<double> more{3, 4, 5, 6};
    rows.push_rows(more);
    EXPECT_EQ(rows.n_rows(), 3u);
    EXPECT_EQ(rows.coord(2, 1), 6);
    EXPECT_EQ(rows.row(1)[0], 3);
    const std::vector<double> odd{7, 8, 9};
    expect_panic([&] { rows.push_rows(odd); },
                 "OwnedRows::push_rows length 3 is not a multiple of dim 2");
    // The refused push leaves the row count at 3, so nothing was appended.
    EXPECT_EQ(rows.n_rows(), 3u);
}

TEST(OwnedRows, CoordChecksOnlyTheFlatPosition) {
    const auto rows = OwnedRows<double>::make({1, 2, 3, 4, 5, 6}, 3);
    // The position is row * dim + k = 0 * 3 + 4 = 4, which holds the value 5.
    EXPECT_EQ(rows.coord(0, 4), 5);  // k beyond dim still inside the data
    // Row 2 of 2 rows is flat position 6, one past the 6 values.
    expect_panic([&] { rows.coord(2, 0); }, "index out of bounds: the len is 6 but the index is 6");
}

TEST(InitVind, IdentityUpToTheLimitAndRefusesBeyond) {
    EXPECT_TRUE(init_vind(0).empty());
    EXPECT_EQ(init_vind(4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // The check comes before the allocation, so this costs nothing.
    expect_panic([] { init_vind(std::size_t{1} << 32); },
                 "init_vind: point count 4294967296 exceeds u32::MAX (leaf offsets are u32)");
}

// One table for both box routines: rows, and the expected box per dimension
// (NaN compared as NaN).
struct BoxCase {
    const char* name;
    std::vector<double> data;
    std::vector<std::uint32_t> indices;  // empty: all rows via compute_bounding_box
    std::vector<Interval<double>> expected;
};

void expect_same_box(const std::vector<Interval<double>>& got,
                     const std::vector<Interval<double>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        for (auto [g, w] : {std::pair{got[k].low, want[k].low}, std::pair{got[k].high, want[k].high}}) {
            if (std::isnan(w))
                EXPECT_TRUE(std::isnan(g)) << "dim " << k;
            else
                EXPECT_EQ(g, w) << "dim " << k;
        }
    }
}

// "nan later is skipped" reads rows (1,5), (NaN,2), (0,9), which gives dim 0 the range [0,1]. In
// "indices: first listed initialises", row 2 (0,9) seeds the box, then row 0 (NaN,1) adds nothing
// to dim 0 and gives dim 1 the range [1,9].
TEST(BoundingBox, TightBoxTable) {
    const std::vector<BoxCase> cases = {
        {"one row", {4, -2}, {}, {{4, 4}, {-2, -2}}},
        {"nan later is skipped", {1, 5, NaN, 2, 0, 9}, {}, {{0, 1}, {2, 9}}},
        {"nan first sticks", {NaN, 1, 3, 2}, {}, {{NaN, NaN}, {1, 2}}},
        {"infinities are numbers", {-INFINITY, 1, 3, INFINITY}, {}, {{-INFINITY, 3}, {1, INFINITY}}},
        {"indices: first listed initialises", {NaN, 1, 3, 2, 0, 9}, {2, 0}, {{0, 0}, {1, 9}}},
        {"indices: subset only", {1, 1, 7, 7, 3, 3}, {2, 0}, {{1, 3}, {1, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = OwnedRows<double>::make(c.data, 2);
        // Starts at {0,0}; "subset only" expects [1,3], not [0,3], so the first row read replaces
        // the starting values.
        auto box = make_zero_box<double>(DynDim{2});
        if (c.indices.empty())
            compute_bounding_box<double>(rows, 2, box);
        else
            compute_bounding_box_over_indices<double>(rows, 2, c.indices, box);
        expect_same_box(box, c.expected);
    }
}

TEST(BoundingBox, Failures) {
    const auto empty = OwnedRows<double>::make({}, 2);
    const auto rows = OwnedRows<double>::make({1, 2}, 2);
    auto box = make_zero_box<double>(DynDim{2});
    // With no rows, row 0 is already out of bounds.
    expect_panic([&] { compute_bounding_box<double>(empty, 2, box); },
                 "index out of bounds: the len is 0 but the index is 0");
    expect_panic([&] { compute_bounding_box_over_indices<double>(rows, 2, {}, box); },
                 "index out of bounds: the len is 0 but the index is 0");
    std::vector<Interval<double>> short_box(1);
    // A box shorter than the dimension fails when dim 1 is written.
    expect_panic([&] { compute_bounding_box<double>(rows, 2, short_box); },
                 "index out of bounds: the len is 1 but the index is 1");
    // dim 0 leaves the box alone, even with nothing to read.
    std::vector<Interval<double>> untouched{{7, 8}};
    // With dim 0 nothing is read, so empty rows and an empty index list are both accepted.
    compute_bounding_box_over_indices<double>(empty, 0, {}, untouched);
    EXPECT_EQ(untouched[0].low, 7);
    EXPECT_EQ(untouched[0].high, 8);
}

TEST(BoundingBox, ZeroBoxShapes) {
    const auto dyn = make_zero_box<float>(DynDim{5});
    EXPECT_EQ(dyn.size(), 5u);
    const auto fixed = make_zero_box<float>(ConstDim<3>{});
    EXPECT_EQ(fixed.size(), 3u);
    for (const auto& iv : fixed) EXPECT_TRUE(iv.low == 0 && iv.high == 0);
}

}  // namespace
}  // namespace quorbelin
