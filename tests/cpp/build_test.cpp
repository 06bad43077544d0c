/*
 * Tests the k-d tree builder on several fronts: how `middle_split` picks a dimension and value,
 * the node layout `SubtreeBuilder` writes, the guard on node counts, termination on infinite and
 * NaN inputs, and agreement with `reference::build`. Node and box comparisons go by bit pattern,
 * so 0.0 against -0.0 fails and two identical NaNs pass. `expect_well_formed` checks only
 * structure, so it holds for any input. `NodeCountLimit` swaps a process-wide limit for the scope
 * of one test, so a refusal can be provoked with 30 points rather than billions.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "build.hpp"
#include "build_parallel.hpp"
#include "build_reference.hpp"
#include "expect_panic.hpp"
#include "metric.hpp"
#include "tree.hpp"

namespace quorbelin {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
auto bits(T v) {
    // An 8-byte type maps to `uint64_t` and anything else to `uint32_t`. Comparing these integers
    // separates -0.0 from 0.0 and makes equal NaN patterns match, neither of which `==` on the
    // floats would do.
    return std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(v);
}

template <class T>
void expect_same_nodes(const std::vector<Node<T>>& got, const std::vector<Node<T>>& want) {
    // Asserting the sizes first stops the loop from indexing past the end of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].left, want[i].left) << "node " << i;
        EXPECT_EQ(got[i].right, want[i].right) << "node " << i;
        EXPECT_EQ(got[i].split_dim, want[i].split_dim) << "node " << i;
        EXPECT_EQ(bits(got[i].split_low), bits(want[i].split_low)) << "node " << i;
        EXPECT_EQ(bits(got[i].split_high), bits(want[i].split_high)) << "node " << i;
    }
}

template <class Box1, class Box2>
void expect_same_box(const Box1& got, const Box2& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(bits(got[k].low), bits(want[k].low)) << "dim " << k;
        EXPECT_EQ(bits(got[k].high), bits(want[k].high)) << "dim " << k;
    }
}

// Structural invariants every tree must satisfy whatever its input.
template <class T>
void expect_well_formed(const std::vector<Node<T>>& nodes, const std::vector<std::uint32_t>& vind) {
    // Each entry must be below `vind.size()` and appear once, so `vind` is a permutation of
    // 0..n-1.
    std::vector<bool> seen(vind.size(), false);
    for (const std::uint32_t p : vind) {
        ASSERT_LT(p, vind.size());
        EXPECT_FALSE(seen[p]) << "index " << p << " twice";
        seen[p] = true;
    }
    // Leaves, taken in array order, must tile `vind` with no gap and no empty leaf. For example,
    // leaves [0,2), [2,3), [3,5) leave `covered` at 5, which must equal n.
    std::uint32_t covered = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].is_leaf()) {
            EXPECT_EQ(nodes[i].left, covered) << "leaf " << i;
            EXPECT_LT(nodes[i].left, nodes[i].right) << "empty leaf " << i;
            covered = nodes[i].right;
        } else {
            // The left child always follows its parent directly (pre-order layout). The right
            // child comes later but still inside the array.
            EXPECT_EQ(nodes[i].left, i + 1) << "node " << i;
            EXPECT_GT(nodes[i].right, nodes[i].left) << "node " << i;
            EXPECT_LT(nodes[i].right, nodes.size()) << "node " << i;
        }
    }
    // On empty input there are no nodes, so `covered` stays 0 and matches the empty `vind`.
    EXPECT_EQ(covered, vind.size());
}

// ---------------------------------------------------------------- middle_split

struct SplitCase {
    const char* name;
    std::size_t dim;
    std::vector<double> points;
    // `cell` gives one interval per dimension. `index` is the position in the partitioned range
    // where the upper group begins.
    std::vector<Interval<double>> cell;
    std::uint32_t split_dim;
    double value;
    std::size_t index;
    std::vector<std::uint32_t> order;  // empty: not checked
};

// In the first case the cell [0, 3] has midpoint 1.5, so points 0 and 1 fall below it and `index`
// is 2. The expected order {0, 1, 3, 2} records the partition's swaps, which are not a sort.
TEST(MiddleSplit, FixedLayouts) {
    const std::vector<SplitCase> cases = {
        {"line of four at the midpoint", 1, {0, 1, 2, 3}, {{0, 3}}, 0, 1.5, 2, {0, 1, 3, 2}},
        {"midpoint below the points is clamped to the lowest", 1, {5, 6, 7, 8, 9}, {{0, 10}}, 0, 5, 1, {}},
        {"midpoint above the points is clamped to the highest", 1, {1, 2, 3, 4, 5}, {{0, 10}}, 0, 5, 4, {}},
        {"a far point moves to the top", 1, {1, 2, 90, 3, 4}, {{0, 100}}, 0, 50, 4, {0, 1, 4, 3, 2}},
        {"all equal: everything in the middle group", 2, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {{7, 7}, {7, 7}}, 0, 7, 2, {}},
        // Spans 1.0 and 0.999995: both candidates; dimension 1 spreads further.
        {"near-widest span is a candidate", 2, {0, 0, 0.2, 0.999995, 0.1, 0.5}, {{0, 1}, {0, 0.999995}}, 1, 0.4999975, 1, {}},
        // Span 0.99998 is below the threshold: dimension 0 wins though 1 spreads further.
        {"narrower span is no candidate", 2, {0.4, 0, 0.6, 0.99998, 0.5, 0.5}, {{0, 1}, {0, 0.99998}}, 0, 0.5, 1, {}},
        // Dimensions 1 and 3 both spread by 2; dimension 3 would split at 3.
        {"spread tie goes to the lower dimension", 4, {0, 0, 5, 3, 0, 2, 5, 5, 0, 1, 5, 4}, {{0, 5}, {0, 5}, {0, 5}, {0, 5}}, 1, 2, 2, {}},
        {"NaN in the split dimension stays in the middle", 1, {0, NaN, 3, 1, 2}, {{0, 3}}, 0, 1.5, 2, {0, 3, 1, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = OwnedRows<double>::make(c.points, c.dim);
        // The range starts as the identity order 0..n-1, and `middle_split` reorders it in place.
        std::vector<std::uint32_t> range = init_vind(rows.n_rows());
        const SplitChoice<double> s =
            middle_split<double>(rows, DynDim{c.dim}, range, std::span<const Interval<double>>(c.cell));
        EXPECT_EQ(s.split_dim, c.split_dim);
        EXPECT_EQ(s.split_value, c.value);
        EXPECT_EQ(s.index, c.index);
        // An empty `order` means the case checks only dimension, value and index.
        if (!c.order.empty()) {
            EXPECT_EQ(range, c.order);
        }
    }
}

// Each bad input must panic with the exact message. The third case has 2 rows of 2 values, so row
// 2 starts at element 4 of a length-4 buffer.
TEST(MiddleSplit, Failures) {
    const auto rows = OwnedRows<double>::make({1, 2, 3, 4}, 2);
    std::vector<Interval<double>> cell(2, Interval<double>{0, 4});
    std::vector<std::uint32_t> empty;
    expect_panic([&] { middle_split<double>(rows, DynDim{2}, empty, std::span<const Interval<double>>(cell)); },
                 "index out of bounds: the len is 0 but the index is 0");
    std::vector<std::uint32_t> range{0, 1};
    std::vector<Interval<double>> short_cell(1);
    expect_panic([&] { middle_split<double>(rows, DynDim{2}, range, std::span<const Interval<double>>(short_cell)); },
                 "index out of bounds: the len is 1 but the index is 1");
    std::vector<std::uint32_t> beyond{0, 2};
    expect_panic([&] { middle_split<double>(rows, DynDim{2}, beyond, std::span<const Interval<double>>(cell)); },
                 "index out of bounds: the len is 4 but the index is 4");
}

// ---------------------------------------------------------------- SubtreeBuilder

using N = Node<double>;

TEST(SubtreeBuilder, LineOfFourWithLeafSizeOne) {
    const auto rows = OwnedRows<double>::make({0, 1, 2, 3}, 1);
    const SequentialBuild<double> t = build_sequential_core<double>(DynDim{1}, rows, 1);
    // Inner nodes read {left child, right child, split dimension, low, high}. Leaves read {start,
    // end, LEAF_MARK, 0, 0} as a range into `vind`. The root's 1 and 2 are the values on either
    // side of its split between {0, 1} and {2, 3}.
    const std::vector<N> want = {
        {1, 4, 0, 1, 2},  {2, 3, 0, 0, 1},  {0, 1, LEAF_MARK, 0, 0}, {1, 2, LEAF_MARK, 0, 0},
        {5, 6, 0, 2, 3},  {2, 3, LEAF_MARK, 0, 0}, {3, 4, LEAF_MARK, 0, 0},
    };
    expect_same_nodes(t.nodes, want);
    EXPECT_EQ(t.vind, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    expect_same_box(t.root_bbox, std::vector<Interval<double>>{{0, 3}});
}

TEST(SubtreeBuilder, LeafSizeBoundaries) {
    struct Case {
        std::size_t n;
        std::size_t leaf;
        std::size_t nodes;
    };
    // A point count at or below the leaf size gives one leaf node. 11 points with leaf size 10
    // force one split, so the tree has a root and two leaves.
    for (const Case c : {Case{1, 10, 1}, Case{10, 10, 1}, Case{11, 10, 3}}) {
        SCOPED_TRACE(c.n);
        std::vector<double> pts;
        // Each row is (i, i % 3), so the first dimension always spreads furthest.
        for (std::size_t i = 0; i < c.n; ++i) pts.insert(pts.end(), {double(i), double(i % 3)});
        const auto rows = OwnedRows<double>::make(pts, 2);
        const SequentialBuild<double> t = build_sequential_core<double>(DynDim{2}, rows, c.leaf);
        ASSERT_EQ(t.nodes.size(), c.nodes);
        EXPECT_EQ(t.nodes[0].is_leaf(), c.nodes == 1);
        expect_well_formed(t.nodes, t.vind);
    }
}

TEST(SubtreeBuilder, EmptyInputs) {
    // Zero points in 3 dimensions must give an empty tree whose root box is three [0, 0]
    // intervals.
    const auto none = OwnedRows<double>::make({}, 3);
    const SequentialBuild<double> t = build_sequential_core<double>(DynDim{3}, none, 10);
    EXPECT_TRUE(t.vind.empty());
    EXPECT_TRUE(t.nodes.empty());
    EXPECT_EQ(t.size, 0u);
    expect_same_box(t.root_bbox, std::vector<Interval<double>>(3, Interval<double>{0, 0}));

    std::vector<std::uint32_t> vind;
    std::vector<N> nodes;
    std::vector<Interval<double>> box(3);
    // Calling the builder directly on an empty `vind` panics, so the entry point above must handle
    // empty input before it reaches the builder.
    expect_panic([&] { SubtreeBuilder<double, DynDim>{none, vind, nodes, DynDim{3}, 10, 0}.build(box); },
                 "SubtreeBuilder::build called with empty vind");
}

TEST(SubtreeBuilder, AppendsAfterExistingNodesWithOffsetLeaves) {
    const auto rows = OwnedRows<double>::make({3, 1, 2, 0, 5}, 1);
    std::vector<std::uint32_t> vind{1, 3, 4};  // a slice of some larger tree
    std::vector<N> nodes(2, N{9, 9, 9, 9, 9});
    std::vector<Interval<double>> box{{0, 5}};
    const std::uint32_t root =
        SubtreeBuilder<double, DynDim>{rows, vind, nodes, DynDim{1}, 1, 100}.build(box);
    // Two nodes already exist, so the new root lands at 2. Three points with leaf size 1 add 2 *
    // (3 - 1) + 1 = 5 nodes, for 7 in all.
    EXPECT_EQ(root, 2u);
    ASSERT_EQ(nodes.size(), 7u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;
    for (std::size_t i = 2; i < nodes.size(); ++i)
        if (nodes[i].is_leaf()) leaves.emplace_back(nodes[i].left, nodes[i].right);
    EXPECT_EQ(leaves, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 101}, {101, 102}, {102, 103}}));
    EXPECT_EQ(nodes[2].left, 3u);  // links are absolute indices in the vector
    // The box passed in must come back unchanged after the build.
    expect_same_box(box, std::vector<Interval<double>>{{0, 5}});
}

// ---------------------------------------------------------------- node-count limit

/// Lowers the node-count limit for one test and restores it.
class NodeCountLimit {
public:
    // `exchange` returns the previous limit, and the destructor writes it back. Copying is deleted
    // so that only one object ever restores the value.
    explicit NodeCountLimit(std::uint64_t limit) : saved_(detail::node_count_limit.exchange(limit)) {}
    ~NodeCountLimit() { detail::node_count_limit.store(saved_); }
    NodeCountLimit(const NodeCountLimit&) = delete;
    NodeCountLimit& operator=(const NodeCountLimit&) = delete;

private:
    std::uint64_t saved_;
};

// Powers of two: every midpoint split peels the largest point off, so leaf
// size 1 reaches the worst case of 2 * (n - 1) + 1 nodes.
std::vector<double> powers_of_two(std::size_t n) {
    std::vector<double> pts(n);
    // Point i is 2^i, so each midpoint of a cell leaves only the largest point on the upper side.
    for (std::size_t i = 0; i < n; ++i) pts[i] = std::ldexp(1.0, static_cast<int>(i));
    return pts;
}

TEST(NodeCountLimit, WorstCaseAroundTheU32Limit) {
    struct Case {
        std::uint64_t n;
        std::uint64_t leaf;
        std::uint64_t most;
    };
    // Zero points give 0 nodes, and n at or below the leaf size gives 1. Otherwise leaf size 1
    // gives 2 * (n - 1) + 1, so 30 points need 59. 2^31 points need exactly 2^32 - 1, one more
    // point exceeds it, and 2^63 saturates at the `uint64_t` maximum instead of wrapping.
    for (const Case c : {Case{0, 1, 0}, Case{10, 10, 1}, Case{11, 10, 3}, Case{30, 1, 59},
                         Case{std::uint64_t{1} << 31, 1, 0xFFFFFFFFu},
                         Case{(std::uint64_t{1} << 31) + 1, 1, (std::uint64_t{1} << 32) + 1},
                         Case{std::uint64_t{1} << 63, 1, std::numeric_limits<std::uint64_t>::max()}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(max_node_count(c.n, c.leaf), c.most);
    }
    // With the real limit: 2^31 points with leaf size 1 fit exactly, one more does not.
    EXPECT_NO_THROW(check_node_count(std::size_t{1} << 31, 1));
    expect_panic([] { check_node_count((std::size_t{1} << 31) + 1, 1); },
                 "build: 2147483649 points with leaf size 1 may need 4294967297 nodes, more than "
                 "the 4294967295 that u32 node ids can number");
    // The third argument counts nodes already in use. With 0xFFFFFFFF used, the message reports 0
    // ids left for the 19 nodes needed.
    expect_panic([] { check_node_count(10, 1, 0xFFFFFFFFu); },
                 "build: 10 points with leaf size 1 may need 19 nodes, more than the 0 that u32 "
                 "node ids can number");
}

// Every build entry refuses before it builds anything: the builder keeps its
// points, `vind` and the node array are untouched, and one more id is enough.
TEST(NodeCountLimit, EveryEntryRefusesBeforeBuilding) {
    constexpr std::size_t n = 30;
    const std::vector<double> pts = powers_of_two(n);
    const std::string refused =
        "build: 30 points with leaf size 1 may need 59 nodes, more than the 58 that u32 node ids "
        "can number";
    // Every parallelism mode, each with both a runtime and a compile-time dimension, must apply
    // the same check.
    for (const BuildParallelism mode : {BuildParallelism::sequential(), BuildParallelism::global_pool(),
                                        BuildParallelism::dedicated_pool(3)}) {
        SCOPED_TRACE(static_cast<unsigned>(mode.kind));
        KdTreeBuilder<double, DynDim> dynamic(OwnedRows<double>::make(pts, 1), DynDim{1});
        KdTreeBuilder<double, ConstDim<1>> fixed(OwnedRows<double>::make(pts, 1));
        dynamic.leaf_max_size(1).parallelism(mode);
        fixed.leaf_max_size(1).parallelism(mode);
        {
            // A limit of 58 is one short of the 59 nodes needed. The inner scope restores the
            // limit before 59 is set below.
            NodeCountLimit limit(58);
            expect_panic([&] { dynamic.build<L2>(); }, refused);
            expect_panic([&] { fixed.build<L2>(); }, refused);
        }
        NodeCountLimit limit(59);
        const auto a = dynamic.build<L2>();
        const auto b = fixed.build<L2>();
        EXPECT_EQ(a.nodes.size(), 59u);
        EXPECT_EQ(b.nodes.size(), 59u);
        // After two refusals the builder still holds all 30 points, so the later builds succeed.
        EXPECT_EQ(a.source.data.size(), n);
    }

    const auto rows = OwnedRows<double>::make(pts, 1);
    const std::vector<std::uint32_t> identity = init_vind(n);
    std::vector<std::uint32_t> vind = identity;
    std::vector<N> nodes(5, N{9, 9, 9, 9, 9});
    // The box spans the points exactly, from 2^0 up to 2^29.
    std::vector<Interval<double>> box{{1, std::ldexp(1.0, n - 1)}};
    {
        // Five nodes are already in the array: 5 + 59 ids are needed.
        NodeCountLimit limit(63);
        expect_panic(
            [&] { SubtreeBuilder<double, DynDim>{rows, vind, nodes, DynDim{1}, 1, 0}.build(box); },
            refused);
        // A refused build must leave both the node array and `vind` exactly as they were.
        EXPECT_EQ(nodes.size(), 5u);
        EXPECT_EQ(vind, identity);
    }
    {
        NodeCountLimit limit(58);
        expect_panic(
            [&] {
                // The parallel subtree path refuses at limit 58 too, and it also leaves `vind`
                // untouched.
                build_subtree_parallel(rows, DynDim{1}, 1, 0, std::span<std::uint32_t>(vind),
                                       std::span<Interval<double>>(box), 8);
            },
            refused);
        EXPECT_EQ(vind, identity);
    }
    // 5 existing nodes plus 59 new ones is exactly 64, so the build fits.
    NodeCountLimit limit(64);
    SubtreeBuilder<double, DynDim>{rows, vind, nodes, DynDim{1}, 1, 0}.build(box);
    EXPECT_EQ(nodes.size(), 5u + 59u);
}

// Points whose candidate spreads are all NaN, with a one-sided fallback split,
// must end in a leaf rather than split forever.
struct DegenerateCase {
    const char* name;
    std::size_t dim;
    std::vector<double> points;
    std::size_t leaf;
    // `max_nodes` is the largest tree size accepted, not an exact count.
    std::size_t max_nodes;  // at most this many nodes
};

std::vector<double> repeat(std::vector<double> row, std::size_t times) {
    std::vector<double> out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), row.begin(), row.end());
    return out;
}

TEST(SubtreeBuilder, DegenerateInputsEnd) {
    std::vector<double> mixed;
    {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(-1, 1);
        // Three of every four rows are (inf, inf), so 2250 equal infinite points sit among 750
        // random finite ones.
        for (std::size_t i = 0; i < 3000; ++i) {
            if (i % 4 == 0)
                mixed.insert(mixed.end(), {u(rng), u(rng)});
            else
                mixed.insert(mixed.end(), {INF, INF});
        }
    }
    // A bound of 1 demands a single leaf even at leaf size 1, because equal points cannot be
    // separated. The bound of 199 for 100 NaN rows is the finite worst case 2 * (100 - 1) + 1.
    const std::vector<DegenerateCase> cases = {
        {"all (inf, inf)", 2, repeat({INF, INF}, 200), 1, 1},
        {"all (-inf, -inf)", 2, repeat({-INF, -INF}, 200), 3, 1},
        {"equal infinite points among finite ones", 2, mixed, 1, 3000},
        {"NaN-only columns", 2, repeat({NaN, NaN}, 100), 1, 199},
        {"NaN column beside an infinite one", 2, repeat({NaN, INF}, 100), 2, 199},
        {"first point NaN, the rest share +inf", 2, {INF, NaN, INF, 1, INF, 2}, 1, 5},
        {"infinite and NaN in three dimensions", 3, repeat({INF, NaN, -INF}, 64), 4, 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = OwnedRows<double>::make(c.points, c.dim);
        const SequentialBuild<double> t = build_sequential_core<double>(DynDim{c.dim}, rows, c.leaf);
        expect_well_formed(t.nodes, t.vind);
        EXPECT_LE(t.nodes.size(), c.max_nodes);
        // Beyond terminating, each degenerate build must match the reference node for node.
        const reference::Tree<double> want = reference::build(rows, c.leaf);
        EXPECT_EQ(t.vind, want.vind);
        expect_same_nodes(t.nodes, want.nodes);
    }
}

// ---------------------------------------------------------------- against the reference

// Which awkward values to mix in. Without NaN the builder may take a point
// set's extremes from the partition instead of a scan, so both kinds matter.
enum class Specials { None, ZerosAndInfinities, All };

// Random points with the awkward values mixed in: duplicates, both zeros,
// infinities and NaN, so that every branch of the comparisons is taken.
template <class T>
std::vector<T> awkward_points(std::size_t n, std::size_t dim, std::uint64_t seed, Specials which) {
    const bool specials = which != Specials::None;
    const bool nan = which == Specials::All;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-10, 10);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<T> pts(n * dim);
    for (T& v : pts) {
        // With NaN enabled, picks 0-1 give NaN. Without it, those picks fall to the infinity
        // branch and come out negative, as pick 3 does, while only pick 2 gives +inf. Picks 4-5
        // give +0, 6-7 give -0, values below 20 give rounded integers, and the rest uniform
        // values.
        const int p = pick(rng);
        if (nan && p < 2)
            v = std::numeric_limits<T>::quiet_NaN();
        else if (specials && p < 4)
            v = (p == 2 ? 1 : -1) * std::numeric_limits<T>::infinity();
        else if (specials && p < 8)
            v = p < 6 ? T(0) : T(-0.0);
        else if (p < 20)
            v = static_cast<T>(std::round(u(rng)));  // many exact ties
        else
            v = static_cast<T>(u(rng));
    }
    return pts;
}

template <class T>
void check_against_reference(std::size_t dim, std::size_t n, std::size_t leaf, Specials specials) {
    SCOPED_TRACE("dim " + std::to_string(dim) + " n " + std::to_string(n) + " leaf " +
                 std::to_string(leaf) + " specials " + std::to_string(static_cast<int>(specials)));
    // The seed is built from dim, n and leaf, so each combination gets its own points and every
    // run repeats the same ones.
    const auto rows = OwnedRows<T>::make(awkward_points<T>(n, dim, dim * 1000 + n + leaf, specials), dim);
    const reference::Tree<T> want = reference::build(rows, leaf);
    const SequentialBuild<T> got = build_sequential_core<T>(DynDim{dim}, rows, leaf);
    EXPECT_EQ(got.vind, want.vind);
    expect_same_nodes(got.nodes, want.nodes);
    expect_same_box(got.root_bbox, want.box);
}

template <class T>
class AgainstReference : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(AgainstReference, ElementTypes);

// Dimensions cover every internal layout: records of width 4 and 8 and
// moving rows above 8, on both sides of the vector widths.
TYPED_TEST(AgainstReference, DynamicDimension) {
    // Each dimension runs with leaf sizes 1, 3 and 10, and with each mix of special values, on
    // 2000 points.
    for (const std::size_t dim : {1, 2, 3, 4, 5, 8, 9, 13, 16, 17, 64})
        for (const std::size_t leaf : {1, 3, 10})
            for (const Specials specials : {Specials::None, Specials::ZerosAndInfinities, Specials::All})
                check_against_reference<TypeParam>(dim, 2000, leaf, specials);
}

TYPED_TEST(AgainstReference, FixedDimensions) {
    using T = TypeParam;
    for (const Specials specials : {Specials::None, Specials::ZerosAndInfinities, Specials::All}) {
        for (const std::size_t leaf : {1, 7}) {
            const auto rows2 = OwnedRows<T>::make(awkward_points<T>(3000, 2, 11 + leaf, specials), 2);
            const auto rows3 = OwnedRows<T>::make(awkward_points<T>(3000, 3, 13 + leaf, specials), 3);
            // These go through the whole `KdTreeBuilder` with a compile-time dimension. `template`
            // is needed because the builder type depends on `T`.
            const auto t2 = KdTreeBuilder<T, ConstDim<2>>(rows2).leaf_max_size(leaf).template build<L2>();
            const auto t3 = KdTreeBuilder<T, ConstDim<3>>(rows3).leaf_max_size(leaf).template build<L2>();
            const reference::Tree<T> w2 = reference::build(rows2, leaf);
            const reference::Tree<T> w3 = reference::build(rows3, leaf);
            EXPECT_EQ(t2.vind, w2.vind);
            expect_same_nodes(t2.nodes, w2.nodes);
            expect_same_box(t2.root_bbox, w2.box);
            EXPECT_EQ(t3.vind, w3.vind);
            expect_same_nodes(t3.nodes, w3.nodes);
            expect_same_box(t3.root_bbox, w3.box);
        }
    }
}

}  // namespace
}  // namespace quorbelin
