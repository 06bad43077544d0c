#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "build_parallel.hpp"
#include "build_reference.hpp"
#include "metric.hpp"
#include "tree.hpp"

namespace quorbelin {
namespace {

template <class T>
std::vector<T> uniform_points(std::size_t n, std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<T> v(n * dim);
    for (T& x : v) x = static_cast<T>(u(rng));
    return v;
}

template <class T, class D>
KdTree<T, D, L2> build_tree(const std::vector<T>& pts, std::size_t dim, std::size_t leaf,
                            BuildParallelism mode) {
    auto rows = OwnedRows<T>::make(pts, dim);
    if constexpr (is_const_dim<D>::value)
        return KdTreeBuilder<T, D>(std::move(rows)).leaf_max_size(leaf).parallelism(mode).template build<L2>();
    else
        return KdTreeBuilder<T, D>(std::move(rows), DynDim{dim}).leaf_max_size(leaf).parallelism(mode).template build<L2>();
}

/// The tree over the first `dim` values of borrowed rows `width` values apart.
template <class T>
KdTree<T, DynDim, L2> build_borrowed(const std::vector<T>& rows, std::size_t n, std::size_t width,
                                     std::size_t dim, std::size_t leaf, BuildParallelism mode) {
    KdTreeBuilder<T, DynDim> builder(DynDim{dim});
    builder.leaf_max_size(leaf).parallelism(mode).load(RowsView<T>{rows.data(), n, width});
    return builder.template build<L2>();
}

std::uint64_t forks_of(std::size_t n, std::size_t leaf) {
    const std::vector<double> pts = uniform_points<double>(n, 3, n);
    const std::uint64_t before = detail::parallel_fork_count.load();
    build_tree<double, ConstDim<3>>(pts, 3, leaf, BuildParallelism::global_pool());
    return detail::parallel_fork_count.load() - before;
}

TEST(BuildParallel, ForkLimits) {
    EXPECT_EQ(forks_of(4096, 10), 0u);
    EXPECT_EQ(forks_of(4097, 10), 1u);  // only the root: each half holds at most 4096
    EXPECT_EQ(forks_of(9000, 9000), 0u);  // the leaf size covers everything
    EXPECT_GT(forks_of(100000, 10), 1u);
}

template <class T, class Box>
void expect_bitwise_equal(const KdTree<T, DynDim, L2>& a, const Box& b_box,
                          const std::vector<std::uint32_t>& b_vind, const std::vector<Node<T>>& b_nodes) {
    using B = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    EXPECT_EQ(a.vind, b_vind);
    ASSERT_EQ(a.nodes.size(), b_nodes.size());
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const Node<T>& x = a.nodes[i];
        const Node<T>& y = b_nodes[i];
        ASSERT_TRUE(x.left == y.left && x.right == y.right && x.split_dim == y.split_dim &&
                    std::bit_cast<B>(x.split_low) == std::bit_cast<B>(y.split_low) &&
                    std::bit_cast<B>(x.split_high) == std::bit_cast<B>(y.split_high))
            << "node " << i;
    }
    ASSERT_EQ(a.root_bbox.size(), b_box.size());
    for (std::size_t k = 0; k < b_box.size(); ++k) {
        EXPECT_EQ(std::bit_cast<B>(a.root_bbox[k].low), std::bit_cast<B>(b_box[k].low));
        EXPECT_EQ(std::bit_cast<B>(a.root_bbox[k].high), std::bit_cast<B>(b_box[k].high));
    }
}

const BuildParallelism PARALLEL_MODES[] = {
    BuildParallelism::global_pool(),      BuildParallelism::dedicated_pool(1),
    BuildParallelism::dedicated_pool(2),  BuildParallelism::dedicated_pool(3),
    BuildParallelism::dedicated_pool(64),
};

std::string mode_name(BuildParallelism m) {
    return "mode " + std::to_string(static_cast<unsigned>(m.kind)) + " threads " + std::to_string(m.threads);
}

template <class T>
class EveryModeSameTree : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(EveryModeSameTree, ElementTypes);

// The sequential tree of the dynamic kind is the oracle; fixed-dimension
// trees and every parallel mode and thread count must equal it bit for bit.
TYPED_TEST(EveryModeSameTree, HundredThousandUniformPoints) {
    using T = TypeParam;
    constexpr std::size_t n = 100000;
    for (const std::size_t dim : {2, 3, 6, 11}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::vector<T> pts = uniform_points<T>(n, dim, 100 + dim);
        const auto oracle = build_tree<T, DynDim>(pts, dim, 10, BuildParallelism::sequential());
        const auto check = [&](const auto& tree) {
            expect_bitwise_equal(oracle, tree.root_bbox, tree.vind, tree.nodes);
            EXPECT_EQ(tree.size, n);
        };
        if (dim == 2) check(build_tree<T, ConstDim<2>>(pts, dim, 10, BuildParallelism::sequential()));
        if (dim == 3) check(build_tree<T, ConstDim<3>>(pts, dim, 10, BuildParallelism::sequential()));
        for (const BuildParallelism mode : PARALLEL_MODES) {
            SCOPED_TRACE(mode_name(mode));
            check(build_tree<T, DynDim>(pts, dim, 10, mode));
            if (dim == 2) check(build_tree<T, ConstDim<2>>(pts, dim, 10, mode));
            if (dim == 3) check(build_tree<T, ConstDim<3>>(pts, dim, 10, mode));
        }
    }
}

// Ranges from PARALLEL_PARTITION_MIN points up are partitioned by all
// workers; on integer coordinates a point sits on the split value, and the
// fork falls back to the sequential partition.
TYPED_TEST(EveryModeSameTree, RangesLongEnoughForTheParallelPartition) {
    using T = TypeParam;
    const std::size_t n = 2 * detail::PARALLEL_PARTITION_MIN + 1000;
    std::vector<T> uniform = uniform_points<T>(n, 3, 77);
    std::vector<T> grid = uniform;
    for (T& x : grid) x = std::round(x * 10);
    for (const std::vector<T>* pts : {&uniform, &grid}) {
        const auto oracle = build_tree<T, DynDim>(*pts, 3, 10, BuildParallelism::sequential());
        for (const BuildParallelism mode : {BuildParallelism::global_pool(), BuildParallelism::dedicated_pool(3)}) {
            SCOPED_TRACE(mode_name(mode) + (pts == &grid ? " grid" : " uniform"));
            const auto fixed = build_tree<T, ConstDim<3>>(*pts, 3, 10, mode);
            expect_bitwise_equal(oracle, fixed.root_bbox, fixed.vind, fixed.nodes);
            const auto dynamic = build_tree<T, DynDim>(*pts, 3, 10, mode);
            expect_bitwise_equal(oracle, dynamic.root_bbox, dynamic.vind, dynamic.nodes);
        }
    }
}

// Points with few distinct values and many repeated rows, so that most
// partitions meet coordinates equal to the split value.
template <class T>
std::vector<T> duplicate_heavy_points(std::size_t n, std::size_t dim, std::uint64_t seed) {
    std::vector<T> pts = uniform_points<T>(n, dim, seed);
    for (T& x : pts) x = std::round(x * 4) / 4;
    for (std::size_t i = 0; i + 3 * dim <= pts.size(); i += 7 * dim)  // every 7th row twice more
        for (std::size_t k = 0; k < dim; ++k) pts[i + dim + k] = pts[i + 2 * dim + k] = pts[i + k];
    return pts;
}

// Dimensions on both sides of the record width and of the vector widths, on
// duplicate-heavy data, above the fork limit.
TYPED_TEST(EveryModeSameTree, DuplicateHeavyPointsAroundTheLayoutWidths) {
    using T = TypeParam;
    for (const std::size_t dim : {5, 8, 9, 16, 17, 64}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::size_t n = dim > 16 ? 12000 : 30000;
        const std::vector<T> pts = duplicate_heavy_points<T>(n, dim, 300 + dim);
        const auto oracle = build_tree<T, DynDim>(pts, dim, 10, BuildParallelism::sequential());
        for (const BuildParallelism mode : PARALLEL_MODES) {
            SCOPED_TRACE(mode_name(mode));
            const auto tree = build_tree<T, DynDim>(pts, dim, 10, mode);
            expect_bitwise_equal(oracle, tree.root_bbox, tree.vind, tree.nodes);
            EXPECT_EQ(tree.points_in_input_order(), pts);
        }
    }
}

// Every record width turns its records into rows in place, in rounds spread
// over the pool once the points span several chunks of the working copy.
TYPED_TEST(EveryModeSameTree, RowsInLeafOrderForEveryRecordWidth) {
    using T = TypeParam;
    for (const std::size_t dim : {1, 2, 3, 4, 5, 7, 8}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::size_t n = 5 * detail::RECORD_FILL_CHUNK + 123;
        const std::vector<T> pts = uniform_points<T>(n, dim, 40 + dim);
        const auto oracle = build_tree<T, DynDim>(pts, dim, 10, BuildParallelism::sequential());
        EXPECT_EQ(oracle.points_in_input_order(), pts);
        for (const BuildParallelism mode : PARALLEL_MODES) {
            SCOPED_TRACE(mode_name(mode));
            const auto tree = build_tree<T, DynDim>(pts, dim, 10, mode);
            expect_bitwise_equal(oracle, tree.root_bbox, tree.vind, tree.nodes);
            EXPECT_EQ(tree.source.data.size(), n * dim);
            EXPECT_EQ(tree.points_in_input_order(), pts);
        }
    }
}

// A build large enough that the node array is assembled in groups and the
// partitions' scratch is mapped straight from the system gives the same tree.
TEST(BuildParallel, LargeBuildAssembledInGroups) {
    const std::size_t n = 1200000;
    const std::vector<float> pts = uniform_points<float>(n, 2, 77);
    const auto oracle = build_tree<float, DynDim>(pts, 2, 4, BuildParallelism::sequential());
    ASSERT_GE(oracle.nodes.size() * sizeof(Node<float>), detail::ASSEMBLY_GROUPS_FROM_BYTES);
    const auto tree = build_tree<float, DynDim>(pts, 2, 4, BuildParallelism::global_pool());
    EXPECT_EQ(tree.vind, oracle.vind);
    ASSERT_EQ(tree.nodes.size(), oracle.nodes.size());
    EXPECT_EQ(std::memcmp(tree.nodes.data(), oracle.nodes.data(), tree.nodes.size() * sizeof(Node<float>)), 0);
    EXPECT_EQ(tree.points_in_input_order(), pts);
}

TEST(PageBuffer, SmallAndLargeBuffersStartZeroed) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20}) {
        const detail::PageBuffer<std::uint32_t> buffer(count);
        bool zero = true;
        for (std::size_t i = 0; i < count; ++i) zero = zero && buffer[i] == 0;
        EXPECT_TRUE(zero) << count;
        for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint32_t>(i);
        if (count > 0) {
            EXPECT_EQ(buffer[count - 1], count - 1);
        }
    }
}

// Borrowed rows are read once, by `load`: whatever happens to them before
// `build` leaves the tree as it is. Only the first `dim` values of a wider
// row belong to the tree, and narrower rows are refused.
TYPED_TEST(EveryModeSameTree, LoadReadsBorrowedRowsOnce) {
    using T = TypeParam;
    for (const std::size_t dim : {3, 6, 12}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        // Several runs of the working copy, so that the pool shares the read.
        const std::size_t n = 4 * detail::LOAD_CHUNK + 77;
        const std::size_t width = dim + 2;
        std::vector<T> wide = uniform_points<T>(n, width, 7 + dim);
        std::vector<T> narrow(n * dim);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(wide.data() + i * width, dim, narrow.data() + i * dim);
        const auto oracle = build_tree<T, DynDim>(narrow, dim, 10, BuildParallelism::sequential());
        for (const BuildParallelism mode : {BuildParallelism::sequential(), BuildParallelism::global_pool(),
                                            BuildParallelism::dedicated_pool(3)}) {
            SCOPED_TRACE(mode_name(mode));
            std::vector<T> scratch = wide;
            KdTreeBuilder<T, DynDim> builder(DynDim{dim});
            builder.leaf_max_size(10).parallelism(mode).load(RowsView<T>{scratch.data(), n, width});
            std::fill(scratch.begin(), scratch.end(), std::numeric_limits<T>::quiet_NaN());
            const auto tree = builder.template build<L2>();
            expect_bitwise_equal(oracle, tree.root_bbox, tree.vind, tree.nodes);
            EXPECT_EQ(tree.points_in_input_order(), narrow);
        }
    }
    const std::vector<T> two_wide(8, T(1));
    try {
        KdTreeBuilder<T, DynDim>(DynDim{3}).load(RowsView<T>{two_wide.data(), 4, 2});
        ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(),
                  "assertion `left == right` failed: the tree dimension cannot exceed the row length\n"
                  "  left: 3\n right: 2");
    }
}

// The working copy of wide rows is read in runs: in every mode, a NaN late in
// a late run still marks the tree as holding NaN, and the tree over the first
// 64 values of rows as wide or wider is the reference tree of those values.
// Data on a grid of eighths from 0 to 1 puts cell midpoints on points, so
// long ranges meet keys equal to the split value; on the odd sixteenths
// every span is equal and the top midpoints miss the points, so long ranges
// gather their halves' extremes to the end; infinities among those make a
// NaN midpoint, unordered with every key.
TYPED_TEST(EveryModeSameTree, WideRowsLoadedInBlocks) {
    using T = TypeParam;
    constexpr std::size_t D = 64;
    // Enough runs that a pool build loads them on the pool.
    const std::size_t n = 4 * detail::LOAD_CHUNK + 501;
    enum class Data { Plain, WithNaN, OnAGrid, OffGrid, OffGridWithInfinities };
    constexpr const char* NAMES[] = {"plain", "with NaN", "on a grid", "off the grid",
                                     "off the grid with infinities"};
    for (const std::size_t width : {D, D + 6}) {
        for (const Data data : {Data::Plain, Data::WithNaN, Data::OnAGrid, Data::OffGrid,
                                Data::OffGridWithInfinities}) {
            const bool with_nan = data == Data::WithNaN;
            SCOPED_TRACE("row width " + std::to_string(width) + " " + NAMES[int(data)]);
            std::vector<T> wide = uniform_points<T>(n, width, width);
            // Late in the third run.
            if (with_nan) wide[(3 * detail::LOAD_CHUNK - 100) * width + D - 1] = std::numeric_limits<T>::quiet_NaN();
            if (data == Data::OnAGrid)
                for (T& v : wide) v = std::floor(v * T(9)) / T(8);
            if (data == Data::OffGrid || data == Data::OffGridWithInfinities)
                for (T& v : wide) v = (T(2) * std::floor(v * T(8)) + T(1)) / T(16);
            if (data == Data::OffGridWithInfinities) {
                wide[10 * width] = std::numeric_limits<T>::infinity();
                wide[20 * width] = -std::numeric_limits<T>::infinity();
            }
            std::vector<T> narrow(n * D);
            for (std::size_t i = 0; i < n; ++i)
                std::copy_n(wide.data() + i * width, D, narrow.data() + i * D);
            const reference::Tree<T> want = reference::build(OwnedRows<T>::make(narrow, D), 10);
            for (const BuildParallelism mode : {BuildParallelism::sequential(), BuildParallelism::global_pool()}) {
                SCOPED_TRACE(mode_name(mode));
                const auto tree = build_borrowed(wide, n, width, D, 10, mode);
                EXPECT_EQ(tree.nan_free, !with_nan);
                expect_bitwise_equal(tree, want.box, want.vind, want.nodes);
            }
        }
    }
}

// Forks meet the awkward cases too: most points share one infinite position,
// so ranges above the fork limit become one-sided leaves.
TYPED_TEST(EveryModeSameTree, InfiniteAndNaNPoints) {
    using T = TypeParam;
    constexpr T inf = std::numeric_limits<T>::infinity();
    std::vector<T> pts = uniform_points<T>(30000, 2, 5);
    for (std::size_t i = 0; i < pts.size(); i += 2) {
        if (i % 8 != 0) pts[i] = pts[i + 1] = inf;
        if (i % 1002 == 0) pts[i + 1] = std::numeric_limits<T>::quiet_NaN();
    }
    const auto oracle = build_tree<T, DynDim>(pts, 2, 4, BuildParallelism::sequential());
    for (const BuildParallelism mode : PARALLEL_MODES) {
        SCOPED_TRACE(mode_name(mode));
        const auto tree = build_tree<T, DynDim>(pts, 2, 4, mode);
        expect_bitwise_equal(oracle, tree.root_bbox, tree.vind, tree.nodes);
    }
}

// The parallel partition must leave exactly the order of the sequential one,
// for every position of lo relative to the chunks (64 points per task here),
// and decline, moving nothing, when a coordinate equals the value.
TEST(BuildParallel, PartitionMatchesTheSequentialOrder) {
    using Rec = detail::PointRecord<double, 3>;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(1, 2);
    std::size_t cases = 0;
    for (const std::size_t n : {1, 2, 63, 64, 65, 200, 1000, 4097}) {
        for (const double value : {0.5, 1.01, 1.3, 1.5, 1.77, 1.99, 2.5}) {
            for (const std::size_t chunk : {64, 128, 192}) {
                SCOPED_TRACE("n " + std::to_string(n) + " value " + std::to_string(value) +
                             " chunk " + std::to_string(chunk));
                std::vector<Rec> a(n);
                for (std::size_t i = 0; i < n; ++i)
                    a[i] = {{u(rng), u(rng), u(rng)}, static_cast<std::uint32_t>(i)};
                std::vector<Rec> b = a;
                std::size_t lo_seq = 0, j_seq = 0, lo_par = 0;
                detail::Extremes<double, 3> seq_sides[2], par_sides[2];
                detail::partition_three_way(detail::RecordRange<double, 3>{a.data(), true}, 1, value, n,
                                            lo_seq, j_seq, seq_sides);
                bool par_known = false;
                ASSERT_TRUE(detail::partition_parallel(detail::RecordRange<double, 3>{b.data(), true}, 1,
                                                       value, n, lo_par, par_sides, par_known, chunk));
                ASSERT_EQ(lo_par, lo_seq);
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i].index, a[i].index) << "position " << i;
                // The sides' extremes it hands down are what a scan of each side finds.
                ASSERT_TRUE(par_known);
                const std::size_t bounds[3] = {0, lo_par, n};
                for (int side = 0; side < 2; ++side) {
                    if (bounds[side] == bounds[side + 1]) continue;
                    for (int x = 0; x < 3; ++x) {
                        double mn = b[bounds[side]].c[x], mx = mn;
                        for (std::size_t i = bounds[side]; i < bounds[side + 1]; ++i) {
                            mn = std::min(mn, b[i].c[x]);
                            mx = std::max(mx, b[i].c[x]);
                        }
                        EXPECT_EQ(par_sides[side].mn[x], mn) << "side " << side << " coordinate " << x;
                        EXPECT_EQ(par_sides[side].mx[x], mx) << "side " << side << " coordinate " << x;
                    }
                }
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 8u * 7u * 3u);

    std::vector<Rec> with_equal(300);
    for (std::size_t i = 0; i < with_equal.size(); ++i)
        with_equal[i] = {{u(rng), i == 250 ? 1.5 : u(rng), 0}, static_cast<std::uint32_t>(i)};
    const std::vector<Rec> before = with_equal;
    std::size_t lo = 0;
    bool known = false;
    detail::Extremes<double, 3> sides[2];
    EXPECT_FALSE(detail::partition_parallel(detail::RecordRange<double, 3>{with_equal.data(), true}, 1, 1.5,
                                            with_equal.size(), lo, sides, known, 64));
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(with_equal[i].index, before[i].index);
}

// Rows are partitioned by all workers in the same order as on one thread,
// each row moving with its index, and a row on the value declines the shared
// pass without moving anything.
TEST(BuildParallel, RowPartitionMatchesTheSequentialOrder) {
    constexpr std::size_t d = 5;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(1, 2);
    std::size_t cases = 0;
    for (const std::size_t n : {1, 2, 63, 64, 65, 200, 1000, 4097}) {
        for (const double value : {0.5, 1.01, 1.5, 1.99, 2.5}) {
            for (const std::size_t chunk : {64, 192}) {
                SCOPED_TRACE("n " + std::to_string(n) + " value " + std::to_string(value) +
                             " chunk " + std::to_string(chunk));
                std::vector<double> rows(n * d);
                for (double& x : rows) x = u(rng);
                const std::vector<double> original = rows;
                std::vector<double> par_rows = rows;
                std::vector<std::uint32_t> seq_vind = init_vind(n);
                std::vector<std::uint32_t> par_vind = seq_vind;
                std::size_t lo_seq = 0, j_seq = 0, lo_par = 0;
                detail::partition_three_way(detail::RowRange<double>{rows.data(), d, seq_vind.data()}, 2,
                                            value, n, lo_seq, j_seq, nullptr);
                ASSERT_TRUE(detail::partition_parallel(
                    detail::RowRange<double>{par_rows.data(), d, par_vind.data()}, 2, value, n, lo_par, chunk));
                ASSERT_EQ(lo_par, lo_seq);
                ASSERT_EQ(par_vind, seq_vind);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < d; ++k)
                        ASSERT_EQ(par_rows[i * d + k], original[par_vind[i] * d + k]) << "row " << i;
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 8u * 5u * 2u);

    std::vector<double> with_equal(300 * d);
    for (double& x : with_equal) x = u(rng);
    with_equal[250 * d + 2] = 1.5;
    const std::vector<double> before = with_equal;
    std::vector<std::uint32_t> vind = init_vind(300);
    std::size_t lo = 0;
    EXPECT_FALSE(detail::partition_parallel(detail::RowRange<double>{with_equal.data(), d, vind.data()}, 2,
                                            1.5, 300, lo, 64));
    EXPECT_EQ(with_equal, before);
    EXPECT_EQ(vind, init_vind(300));
}

// Near the root every worker scans a share of a long row range; folded in
// order, the shares give the one-pass scan's extremes bit for bit: the first
// of equal values of both signs, NaN passed over, and a NaN in the first row
// kept, as the pass keeps it.
TEST(BuildParallel, SharedRowScanGivesTheOnePassExtremes) {
    constexpr std::size_t d = 16;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A worker's run is a megabyte of rows (8,192 rows of 16 values): one run, then four.
    for (const std::size_t rows_n : {std::size_t{3000}, std::size_t{27000}}) {
        SCOPED_TRACE("rows " + std::to_string(rows_n));
        std::vector<double> rows = uniform_points<double>(rows_n, d, 11);
        auto at = [&](std::size_t r, std::size_t k) -> double& { return rows[r * d + k]; };
        at(0, 3) = nan;                    // kept: the pass starts from it
        at(0, 4) = 0.5;
        for (std::size_t r = 1; r < rows_n; r += 97) at(r, 4) = nan;  // passed over
        at(5, 5) = 0.0;                    // equal minima of both signs, in different runs
        at(rows_n - 3, 5) = -0.0;
        at(rows_n / 2, 6) = inf;
        at(rows_n - 1, 7) = -inf;
        std::vector<std::uint32_t> vind = init_vind(rows_n);
        const detail::RowRange<double> range{rows.data(), d, vind.data()};
        const detail::RowExtremes<double> shared = detail::row_extremes_parallel(range, rows_n);
        for (std::size_t k = 0; k < d; ++k) {
            double mn = at(0, k), mx = mn;
            for (std::size_t r = 1; r < rows_n; ++r) {
                mn = at(r, k) < mn ? at(r, k) : mn;
                mx = at(r, k) > mx ? at(r, k) : mx;
            }
            EXPECT_EQ(std::bit_cast<std::uint64_t>(shared.mn()[k]), std::bit_cast<std::uint64_t>(mn)) << k;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(shared.mx()[k]), std::bit_cast<std::uint64_t>(mx)) << k;
        }
    }
}

// The root cell comes from the extremes of the copy's runs, folded in order,
// when no coordinate is NaN, else from a scan of the copy; either way the
// tree is the plain builder's (which scans the rows), bit for bit, in every
// mode, for records (rows as wide as a record or narrower) and for rows:
// equal minima of both signs, a NaN met first, a NaN at a chunk start, a
// chunk of NaN only, infinities without a NaN (which the NaN test of whole
// records must not take for one).
TEST(BuildParallel, RootCellAsARowScanGivesIt) {
    constexpr std::size_t chunk = detail::LOAD_CHUNK;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t n = 5 * chunk + 5;
    enum class Data { NaNFree, WithNaN, WithInfinities };
    for (const std::size_t dim : {4, 5, 8, 12})
    for (const Data data : {Data::NaNFree, Data::WithNaN, Data::WithInfinities}) {
        const bool with_nan = data == Data::WithNaN;
        SCOPED_TRACE(std::string(with_nan ? "with NaN" : data == Data::WithInfinities ? "infinities" : "NaN-free") +
                     " dim " + std::to_string(dim));
        std::vector<double> pts = uniform_points<double>(n, dim, 3);
        auto at = [&](std::size_t row, std::size_t k) -> double& { return pts[row * dim + k]; };
        at(7, 2) = 0.0;
        at(chunk + 9, 2) = -0.0;
        at(2 * chunk + 4, 2) = -0.0;
        at(n - 1, 1) = 2;
        if (data == Data::WithInfinities) {
            at(3, 0) = inf;
            at(chunk + 2, dim - 1) = -inf;
        }
        if (with_nan) {
            at(0, 3) = nan;
            at(chunk, 0) = nan;
            at(chunk + 1, 0) = -5;
            for (std::size_t r = 2 * chunk; r < 3 * chunk; ++r) at(r, 1) = nan;
        }
        const reference::Tree<double> want = reference::build(OwnedRows<double>::make(pts, dim), 10);
        for (const BuildParallelism mode : {BuildParallelism::sequential(), BuildParallelism::global_pool(),
                                            BuildParallelism::dedicated_pool(2)}) {
            SCOPED_TRACE(mode_name(mode));
            expect_bitwise_equal(build_tree<double, DynDim>(pts, dim, 10, mode), want.box, want.vind,
                                 want.nodes);
        }
    }
}

TEST(KdTreeBuilder, SmallInputsInEveryMode) {
    for (const BuildParallelism mode : {BuildParallelism::sequential(), BuildParallelism::global_pool(),
                                        BuildParallelism::dedicated_pool(2)}) {
        SCOPED_TRACE(mode_name(mode));
        const auto empty = build_tree<double, ConstDim<3>>({}, 3, 10, mode);
        EXPECT_EQ(empty.size, 0u);
        EXPECT_TRUE(empty.nodes.empty());
        EXPECT_TRUE(empty.vind.empty());
        for (const auto& iv : empty.root_bbox) EXPECT_TRUE(iv.low == 0 && iv.high == 0);

        const auto one = build_tree<float, DynDim>({1, 2, 3, 4}, 4, 10, mode);
        ASSERT_EQ(one.nodes.size(), 1u);
        EXPECT_EQ(one.nodes[0].left, 0u);
        EXPECT_EQ(one.nodes[0].right, 1u);
        EXPECT_TRUE(one.nodes[0].is_leaf());
        EXPECT_EQ(one.root_bbox[2].low, 3.0f);
        EXPECT_EQ(one.root_bbox[2].high, 3.0f);
        EXPECT_EQ(one.leaf_max_size, 10u);
    }
}

TEST(KdTreeBuilder, LeafSizeZeroFails) {
    testing::internal::CaptureStderr();
    try {
        KdTreeBuilder<double, DynDim>(OwnedRows<double>::make({1, 2}, 2), DynDim{2}).leaf_max_size(0);
        ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "leaf_max_size: n must be > 0");
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quorbelin
