// Result sets, both descent strategies, the per-tree entries and the box walk,
// checked against exhaustive scans.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "result_set.hpp"
#include "search.hpp"
#include "simd.hpp"
#include "tree.hpp"

namespace quorbelin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The points are moved into owned rows, and the node size is capped at leaf. The constructor is
// chosen by is_const_dim because a fixed dimension takes no dimension argument.
template <class T, class D, class M>
KdTree<T, D, M> make_tree(std::vector<T> points, std::size_t dim, std::size_t leaf) {
    auto rows = OwnedRows<T>::make(std::move(points), dim);
    auto builder = [&] {
        if constexpr (is_const_dim<D>::value)
            return KdTreeBuilder<T, D>(std::move(rows));
        else
            return KdTreeBuilder<T, D>(std::move(rows), D{dim});
    }();
    builder.leaf_max_size(leaf);
    return builder.template build<M>();
}

// The n * dim coordinates are drawn uniformly from [-1, 1) in double and then converted to T. The
// same seed therefore gives the same values for float and double, up to rounding.
template <class T>
std::vector<T> random_points(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> v(n * dim);
    for (auto& x : v) x = T(u(rng));
    return v;
}

// ---------------------------------------------------------------- result sets

TEST(ResultSets, KnnKeepsSortedPrefixAndInsertionOrderOnTies) {
    // The fills of 99 and -1.0 make any slot the set never wrote easy to spot.
    std::vector<std::uint32_t> idx(3, 99);
    std::vector<double> dst(3, -1.0);
    KnnResultSet<double> rs(idx, dst);
    // A set with free slots reports the type's maximum as its bound, so every smaller distance can
    // be admitted.
    EXPECT_EQ(rs.worst_distance(), std::numeric_limits<double>::max());
    struct Step {
        std::uint32_t index;
        double dist;
    };
    // Admission is the caller's job; feed only points the descent would admit.
    for (Step s : {Step{0, 5.0}, Step{1, 2.0}, Step{2, 5.0}}) {
        // Trace: 0 at 5.0 fills slot 0, then 1 at 2.0 moves it down to [1, 0], then 2 at 5.0 lands
        // after the equal 5.0, giving [1, 0, 2].
        ASSERT_LT(s.dist, rs.worst_distance());
        rs.add_point(s.index, s.dist);
    }
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 0, 2}));  // equal 5.0s in arrival order
    // With all k = 3 slots filled, the bound becomes the distance in the last slot.
    EXPECT_EQ(rs.worst_distance(), 5.0);
    rs.add_point(3, 2.0);  // ties with slot 0, goes after it; drops the last 5.0
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 3, 0}));
    EXPECT_EQ(dst, (std::vector<double>{2.0, 2.0, 5.0}));
    EXPECT_EQ(rs.count(), 3u);
}

TEST(ResultSets, UnfilledSlotsKeepCallerFillAndBoundsStart) {
    std::vector<std::uint32_t> idx(4, 7);
    std::vector<float> dst(4, std::numeric_limits<float>::infinity());
    // The radius of 2.5 is the starting bound, in place of the type's maximum.
    RknnResultSet<float> rs(idx, dst, 2.5f);
    EXPECT_EQ(rs.worst_distance(), 2.5f);
    rs.add_point(1, 1.0f);
    EXPECT_EQ(rs.worst_distance(), 2.5f);  // not full: the radius stays the bound
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 7, 7, 7}));
    // Only slot 0 was written; slots 1 to 3 keep the caller's 7 and infinity, so unfilled slots
    // are never cleared by the set.
    EXPECT_TRUE(std::isinf(dst[1]));

    std::vector<std::uint32_t> none_idx;
    std::vector<float> none_dst;
    // Empty spans give k = 0, the degenerate case in which add_point must write nothing.
    KnnResultSet<float> zero(none_idx, none_dst);
    zero.add_point(0, 1.0f);  // k = 0: nothing written, bound unchanged
    EXPECT_EQ(zero.count(), 0u);
    EXPECT_EQ(zero.worst_distance(), std::numeric_limits<float>::max());
}

TEST(ResultSets, RadiusAppendsAfterExistingAndSortsStably) {
    using Item = ResultItem<std::uint32_t, double>;
    std::vector<Item> out{{10, 3.0}};
    // out already holds item 10 at 3.0; the set appends after it and does not clear it.
    RadiusResultSet<double> rs(out, 4.0);
    EXPECT_EQ(rs.worst_distance(), 4.0);
    rs.add_point(1, 1.0);
    rs.add_point(2, 3.0);
    rs.add_point(3, 1.0);
    // Before sorting, out is [10:3.0, 1:1.0, 2:3.0, 3:1.0]. A stable sort by distance gives 1 and
    // 3, the two 1.0s in arrival order, then 10 before 2 among the 3.0s. The item that was there
    // first takes part in the sort.
    rs.sort();
    std::vector<std::uint32_t> order;
    for (const Item& it : out) order.push_back(it.index);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 10, 2}));
}

TEST(ResultSets, SortedInsertFailsOnInconsistentCount) {
    std::vector<std::uint32_t> idx(2);
    std::vector<double> dst(2);
    // The panic writes to stderr; it is captured so the log stays clean and is thrown away at the
    // end.
    testing::internal::CaptureStderr();
    try {
        // Here a count of 5 is passed against slots of length 2; the test fixes the exact
        // out-of-bounds text that results.
        add_point_to_sorted<double>(idx, dst, 5, 0, 1.0);
        // This line is reached only if no Panic was thrown.
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "index out of bounds: the len is 2 but the index is 4");
    }
    testing::internal::GetCapturedStderr();
}

// ------------------------------------------------------ brute-force oracle

template <class T, class M>
std::vector<std::pair<T, std::uint32_t>> brute(const std::vector<T>& pts, std::size_t dim,
                                               std::span<const T> q) {
    // The metric is evaluated on every row with no bound and no pruning, so the result holds all n
    // points and does not depend on the tree.
    const OwnedRows<T> rows = OwnedRows<T>::make(pts, dim);
    std::vector<std::pair<T, std::uint32_t>> all;
    for (std::size_t p = 0; p < rows.n_rows(); ++p)
        all.emplace_back(M::eval(q, rows, p, dim), std::uint32_t(p));
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return all;
}

// Distances must match exactly; indices may differ only within a run of equal distances.
template <class T>
void expect_same_neighbours(std::span<const std::uint32_t> got_idx, std::span<const T> got_dst,
                            const std::vector<std::pair<T, std::uint32_t>>& want, std::size_t k) {
    // c caps the compared slots at the number of points; slots past n are left to the caller's own
    // sentinel checks.
    const std::size_t c = std::min(k, want.size());
    // All distances are compared first, with ASSERT, so a wrong distance stops the check before
    // the tie matching below, which relies on them.
    for (std::size_t i = 0; i < c; ++i) ASSERT_EQ(got_dst[i], want[i].first) << "slot " << i;
    for (std::size_t i = 0; i < c;) {
        std::size_t j = i;
        while (j < c && got_dst[j] == got_dst[i]) ++j;
        std::vector<std::uint32_t> g(got_idx.begin() + i, got_idx.begin() + j);
        std::vector<std::uint32_t> w;
        // w gathers every index at this distance from the whole of want, not just the first c
        // entries, so a tie that straddles the k-th slot can be filled by any of its members.
        for (const auto& pr : want)
            if (pr.first == got_dst[i]) w.push_back(pr.second);
        for (std::uint32_t x : g) EXPECT_NE(std::find(w.begin(), w.end(), x), w.end());
        i = j;
    }
}

template <class T, class D, class M>
void check_knn_against_brute(std::size_t n, std::size_t dim, std::size_t leaf, unsigned seed) {
    auto pts = random_points<T>(n, dim, seed);
    auto tree = make_tree<T, D, M>(pts, dim, leaf);
    auto queries = random_points<T>(20, dim, seed + 1);
    // Trying k values of 1, 5 and n + 3 covers a single slot, a small set and more slots than
    // there are points.
    for (std::size_t k : {std::size_t(1), std::size_t(5), n + 3}) {
        for (std::size_t qi = 0; qi < 20; ++qi) {
            std::span<const T> q(queries.data() + qi * dim, dim);
            // n is an index no point has, so any slot still holding it was never written.
            std::vector<std::uint32_t> idx(k, std::uint32_t(n));
            std::vector<T> dst(k, std::numeric_limits<T>::infinity());
            tree.knn_search(q, idx, dst, 0.0f);
            const auto want = brute<T, M>(pts, dim, q);
            expect_same_neighbours<T>(idx, dst, want, k);
            // Every slot from min(k, n) onward must keep the sentinel index and the infinite
            // distance the caller put there.
            for (std::size_t i = std::min(k, n); i < k; ++i) {
                EXPECT_EQ(idx[i], n);
                EXPECT_TRUE(std::isinf(dst[i]));
            }
        }
    }
}

// Each call sets the element type, dimension kind, metric, point count, dimension, leaf size and
// seed. Different seeds keep the point sets apart.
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
    // Dimension 1 is the case in which reading a second coordinate would run past the one-value
    // query.
    check_knn_against_brute<double, ConstDim<1>, L2>(300, 1, 3, 8);
    check_knn_against_brute<float, ConstDim<1>, L1>(300, 1, 2, 9);
    check_knn_against_brute<double, ConstDim<2>, L1>(500, 2, 3, 10);
    check_knn_against_brute<float, ConstDim<3>, L1>(500, 3, 4, 11);
    check_knn_against_brute<double, ConstDim<2>, L2Simple>(500, 2, 5, 12);
    check_knn_against_brute<float, ConstDim<3>, L2Fma>(500, 3, 6, 13);
}

// ------------------------------------------- both strategies, same sequence

// Records every admission so that two runs can be compared call for call.
template <class T>
struct RecordingSet {
    std::vector<std::uint32_t> idx;
    std::vector<T> dst;
    std::vector<std::pair<std::uint32_t, T>> calls;
    KnnResultSet<T> inner;
    // idx and dst are declared before inner, so they are built first and the spans bound here
    // refer to sized vectors.
    explicit RecordingSet(std::size_t k) : idx(k), dst(k), inner(std::span(idx), std::span(dst)) {}
    RecordingSet(const RecordingSet&) = delete;
    T worst_distance() const { return inner.worst_distance(); }
    void add_point(std::uint32_t p, T d) {
        calls.emplace_back(p, d);
        inner.add_point(p, d);
    }
};

// The recursive hybrid walk and the explicit walk are run on the same tree and query, each with
// its own recorder. Their admission logs must match entry for entry, in index, distance and order.
TEST(Descent, ExplicitWalkFromRootEqualsRecursion) {
    const std::size_t dim = 3;
    auto pts = random_points<double>(3000, dim, 11);
    auto tree = make_tree<double, DynDim, L2>(pts, dim, 4);
    auto queries = random_points<double>(40, dim, 12);
    for (float eps : {0.0f, 0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        for (std::size_t qi = 0; qi < 40; ++qi) {
            std::span<const double> q(queries.data() + qi * dim, dim);
            const auto view = tree.view();
            using Desc = detail::Descent<double, DynDim, L2, RecordingSet<double>, AcceptAll,
                                         NoSearchProbe>;
            RecordingSet<double> a(7), b(7);
            // Each walk gets its own zeroed per-dimension scratch, so one walk's changes cannot
            // leak into the other.
            std::vector<double> dists_a(dim, 0.0), dists_b(dim, 0.0);
            // The factors work out to 1 for eps 0, 1.5 for 0.5, 0 for -1 and NaN for NaN. The two
            // walks must agree even in the degenerate cases.
            const double factor = 1.0 + double(eps);
            Desc(view, a, AcceptAll{}, q, dists_a, factor).hybrid(0, 0, 0.0);
            Desc(view, b, AcceptAll{}, q, dists_b, factor).explicit_walk(0, 0.0);
            // Comparing the whole call sequence, not just the final neighbours, requires both
            // walks to visit leaves in the same order.
            ASSERT_EQ(a.calls, b.calls) << "eps " << eps << " query " << qi;
            EXPECT_EQ(dists_b, std::vector<double>(dim, 0.0));  // restored on return
        }
    }
}

// Records every admission of any result set, call for call.
template <class T, class RS>
struct Recorded {
    // inner is held by reference, so the wrapped set keeps its own results and only the log lives
    // here.
    RS& inner;
    std::vector<std::pair<std::uint32_t, T>> calls;
    T worst_distance() const { return inner.worst_distance(); }
    void add_point(std::uint32_t p, T d) {
        calls.emplace_back(p, d);
        inner.add_point(p, d);
    }
};

// Distances are compared by their bytes with memcmp. NaN distances with equal bits therefore
// match, and -0.0 against +0.0 does not, which operator== would get the other way round.
template <class T>
bool same_calls(const std::vector<std::pair<std::uint32_t, T>>& a,
                const std::vector<std::pair<std::uint32_t, T>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first ||
            std::memcmp(&a[i].second, &b[i].second, sizeof(T)) != 0)
            return false;
    return true;
}

// A leaf of leaf-ordered rows is scanned in blocks by the metric's row kernel;
// the same tree read through its input-order rows takes the row-by-row path.
// Both must admit the same points with the same distance bits in the same
// order, for k-nearest, k-nearest within a radius and radius queries, on every
// dispatch path, over data with duplicate, NaN and infinite rows.
template <class T, class M = L2>
void check_leaf_blocks_against_rows(std::size_t dim, std::size_t leaf, bool with_nan = true) {
    // 700 rows with leaves of 16 or 70 give many leaves, so both the block path and the row path
    // run over many cells.
    constexpr std::size_t N = 700;
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    auto pts = random_points<T>(N, dim, unsigned(dim * 31 + leaf));
    // Every 37th row is copied into the next one (0 into 1, 37 into 38, and so on), which creates
    // exact duplicate pairs whose equal distances test tie order.
    for (std::size_t i = 0; i + 1 < N; i += 37)  // duplicates
        std::copy_n(pts.begin() + i * dim, dim, pts.begin() + (i + 1) * dim);
    // Row 50 ends in +inf, row 120 has -inf in its middle coordinate, and row 300 is +inf
    // throughout, so infinite distances reach both scan paths.
    pts[50 * dim + dim - 1] = inf;
    pts[120 * dim + dim / 2] = -inf;
    std::fill_n(pts.begin() + 300 * dim, dim, inf);
    if (with_nan) {  // the searches then skip no cell
        // Row 5 gets a NaN first coordinate and row 200 is NaN throughout.
        pts[5 * dim] = nan;
        std::fill_n(pts.begin() + 200 * dim, dim, nan);
    }
    auto tree = make_tree<T, DynDim, M>(pts, dim, leaf);
    const auto blocks = tree.view();
    // The block path applies only to leaf-ordered rows, so the tree's own view must report leaf
    // order.
    ASSERT_TRUE(blocks.leaf_order);
    const OwnedRows<T> input_rows = OwnedRows<T>::make(tree.points_in_input_order(), dim);
    // This view shares the nodes, vind, root box, dimension and nan_free flag with the first one.
    // It points at the rows in input order and sets the leaf-order flag to false, so the same tree
    // is read through the row-by-row scan.
    const TreeView<T, DynDim> rows{input_rows, blocks.nodes, blocks.vind, blocks.root_bbox,
                                   blocks.dim, false, blocks.nan_free};

    auto queries = random_points<T>(12, dim, unsigned(dim + 5));
    // Query 0 equals row 0, which row 1 duplicates, so two points lie at distance zero; this is
    // checked below.
    std::copy_n(pts.begin(), dim, queries.begin());  // on a duplicated point
    // Query 1 gets an infinite coordinate, so its distances to many rows are infinite or NaN.
    queries[dim + 1] = inf;
    // The radius grows with the dimension, for example 2.5 at dimension 5 and 32 at dimension 64,
    // so a fair share of rows falls inside it.
    const T radius = T(0.5) * T(dim);
    const auto run = [&](const TreeView<T, DynDim>& view, std::span<const T> q, auto& rs, float eps) {
        Recorded<T, std::remove_reference_t<decltype(rs)>> rec{rs, {}};
        search_from_root<M>(view, rec, AcceptAll{}, q, eps);
        return rec.calls;
    };
    for (std::size_t qi = 0; qi < 12; ++qi) {
        std::span<const T> q(queries.data() + qi * dim, dim);
        for (float eps : {0.0f, 0.5f}) {
            SCOPED_TRACE("query " + std::to_string(qi) + " eps " + std::to_string(eps));
            for (std::size_t k : {std::size_t(1), std::size_t(10)}) {
                std::vector<std::uint32_t> ia(k), ib(k);
                std::vector<T> da(k), db(k);
                // ia, ib, da and db are reused by the radius-bounded sets below; each set is newly
                // constructed, so the earlier contents act only as fill.
                KnnResultSet<T> a(ia, da), b(ib, db);
                EXPECT_TRUE(same_calls(run(blocks, q, a, eps), run(rows, q, b, eps))) << "k " << k;
                RknnResultSet<T> ra(ia, da, radius), rb(ib, db, radius);
                EXPECT_TRUE(same_calls(run(blocks, q, ra, eps), run(rows, q, rb, eps))) << "rknn k " << k;
            }
            std::vector<ResultItem<std::uint32_t, T>> ha, hb;
            RadiusResultSet<T> a(ha, radius), b(hb, radius);
            const auto calls = run(blocks, q, a, eps);
            EXPECT_TRUE(same_calls(calls, run(rows, q, b, eps))) << "radius";
            if (qi == 0 && eps == 0.0f) {
                // Rows 0 and 1 both lie at distance zero, which is below any positive radius.
                EXPECT_GE(calls.size(), 2u);  // the duplicate pair at least
            }
        }
    }
}

TEST(LeafBlocks, AdmitAsTheRowByRowScanOnEveryPath) {
    const std::uint32_t all = simd::cpu_features();
    for (const std::uint32_t features :
         {all, all & ~simd::FEATURE_AVX512F, std::uint32_t(0)}) {
        SCOPED_TRACE("features " + std::to_string(features));
        const simd::ForceCpuFeatures force(features);
        for (std::size_t dim : {5, 8, 13, 16, 64}) {
            SCOPED_TRACE("dim " + std::to_string(dim));
            check_leaf_blocks_against_rows<float>(dim, 16);
            check_leaf_blocks_against_rows<double>(dim, 16);
            check_leaf_blocks_against_rows<double>(dim, 70);  // leaves longer than one block
            check_leaf_blocks_against_rows<float, L1>(dim, 16);
            check_leaf_blocks_against_rows<double>(dim, 16, false);  // cells pruned
            check_leaf_blocks_against_rows<float, L1>(dim, 16, false);
        }
    }
}

// The counters are static, so every test that reads them first sets them back to zero before its
// search.
struct CountingProbe {
    static inline int handoffs = 0;
    static inline int spills = 0;
    static void on_handoff() noexcept { ++handoffs; }
    static void on_spill() noexcept { ++spills; }
};

// 300 points 1, 2, 4, 8, ... along one axis make a chain one level deeper per
// point: far below the hand-off depth plus the inline frames.
class ChainTree : public testing::TestWithParam<std::size_t> {};

TEST_P(ChainTree, DeepChainUsesHandoffAndSpillAndMatchesScan) {
    const std::size_t dim = GetParam();
    std::vector<double> pts;
    for (int i = 0; i < 300; ++i) {
        // ldexp(1.0, i) is 2^i; 2^299 is still finite in double, and each point is twice the one
        // before it, which makes the tree one level deeper per point.
        pts.push_back(std::ldexp(1.0, i));
        for (std::size_t d = 1; d < dim; ++d) pts.push_back(0.5);
    }
    auto tree = make_tree<double, DynDim, L2>(pts, dim, 1);
    std::vector<double> q(dim, 0.5);
    // The other coordinates equal the points' 0.5 and add nothing. Along axis 0, 0.75 gives
    // squared distances 0.0625 to 1, 1.5625 to 2, 10.5625 to 4, and so on.
    q[0] = 0.75;
    const auto want = brute<double, L2>(pts, dim, q);

    CountingProbe::handoffs = CountingProbe::spills = 0;
    const std::size_t k = 5;
    std::vector<std::uint32_t> idx(k, 300);
    std::vector<double> dst(k, kInf);
    KnnResultSet<double> knn(idx, dst);
    search_from_root<L2, double, DynDim, KnnResultSet<double>, AcceptAll, CountingProbe>(
        tree.view(), knn, AcceptAll{}, q, 0.0f);
    EXPECT_GT(CountingProbe::handoffs, 0);
    EXPECT_GT(CountingProbe::spills, 0);
    expect_same_neighbours<double>(idx, dst, want, k);

    std::fill(idx.begin(), idx.end(), 300);
    std::fill(dst.begin(), dst.end(), kInf);
    // With radius 3.0 only points 1 and 2 lie inside (0.0625 and 1.5625), so within is 2 and slots
    // 2 to 4 must keep 300.
    tree.rknn_search(q, idx, dst, 3.0, 0.0f);
    std::size_t within = 0;
    while (within < want.size() && want[within].first < 3.0) ++within;
    expect_same_neighbours<double>(idx, dst, want, std::min(k, within));
    for (std::size_t i = within; i < k; ++i) EXPECT_EQ(idx[i], 300u);

    std::vector<ResultItem<std::uint32_t, double>> hits;
    // Radius 100 admits 1, 2, 4 and 8 (8 lies at 52.5625) but not 16 (232.5625). All distances are
    // distinct, so the order must match want exactly.
    tree.radius_search_with(q, hits, true, 100.0, 0.0f);
    std::size_t in_radius = 0;
    while (in_radius < want.size() && want[in_radius].first < 100.0) ++in_radius;
    ASSERT_EQ(hits.size(), in_radius);
    for (std::size_t i = 0; i < in_radius; ++i) {
        EXPECT_EQ(hits[i].index, want[i].second);
        EXPECT_EQ(hits[i].dist, want[i].first);
    }
}

// Dimensions 1 to 3 run the same chain with 0, 1 or 2 constant extra coordinates.
INSTANTIATE_TEST_SUITE_P(Dims, ChainTree, testing::Values(1, 2, 3));

TEST(Descent, ShallowTreeNeverHandsOff) {
    // 2000 points in leaves of 10 make a tree only about eight levels deep, so neither hook may
    // fire.
    auto pts = random_points<double>(2000, 2, 21);
    auto tree = make_tree<double, DynDim, L2>(pts, 2, 10);
    CountingProbe::handoffs = CountingProbe::spills = 0;
    std::vector<std::uint32_t> idx(3);
    std::vector<double> dst(3);
    KnnResultSet<double> knn(idx, dst);
    const double q[2] = {0.1, 0.2};
    search_from_root<L2, double, DynDim, KnnResultSet<double>, AcceptAll, CountingProbe>(
        tree.view(), knn, AcceptAll{}, std::span<const double>(q), 0.0f);
    EXPECT_EQ(CountingProbe::handoffs, 0);
    EXPECT_EQ(CountingProbe::spills, 0);
}

// -------------------------------------------------------------- entries

TEST(Entries, EdgeCases) {
    // The tree has no points but is declared with dimension 3, and the query holds one value; no
    // check may fire.
    auto empty = make_tree<double, DynDim, L2>({}, 3, 10);
    std::vector<std::uint32_t> idx(2, 9);
    std::vector<double> dst(2, kInf);
    const double short_q[1] = {0.0};
    empty.knn_search(short_q, idx, dst, 0.0f);  // no nodes: nothing checked, nothing written
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{9, 9}));
    std::vector<ResultItem<std::uint32_t, double>> hits{{1, 1.0}};
    empty.radius_search_with(short_q, hits, true, kInf, 0.0f);
    EXPECT_TRUE(hits.empty());

    auto tree = make_tree<double, DynDim, L2>({0, 0, 1, 1, 2, 2}, 2, 1);
    // A point at exactly the radius is excluded; NaN/negative radius admit nothing.
    const double origin[3] = {0.0, 0.0, 123.0};  // longer than dim: extra values ignored
    for (double r : {2.0, -1.0, kNaN, 0.0}) {
        // hits is reused across radii, so each call must replace the previous round's hits.
        tree.radius_search_with(origin, hits, false, r, 0.0f);
        std::vector<std::uint32_t> got;
        for (auto& h : hits) got.push_back(h.index);
        EXPECT_EQ(got, (r == 2.0 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{}))
            << r;
    }
    tree.radius_search_with(origin, hits, true, kInf, 0.0f);
    ASSERT_EQ(hits.size(), 3u);
    // The last hit is (2,2) at 4 + 4 = 8, so the flagged call returns hits ordered by distance.
    EXPECT_EQ(hits[2].dist, 8.0);

    // NaN query coordinate: every distance is NaN, nothing admitted.
    const double nanq[2] = {kNaN, 0.0};
    std::vector<std::uint32_t> i1(1, 3);
    std::vector<double> d1(1, kInf);
    // A NaN coordinate makes every distance NaN, which never passes the bound, so slot 0 keeps its
    // fill of 3.
    tree.knn_search(nanq, i1, d1, 0.0f);
    EXPECT_EQ(i1[0], 3u);
}

TEST(Entries, InternalFailureTexts) {
    auto tree = make_tree<double, DynDim, L2>({0, 0, 1, 1}, 2, 1);
    std::vector<std::uint32_t> idx(2);
    // dst is one longer than idx, which is the mismatch the first two cases expect in their
    // messages.
    std::vector<double> dst(3);
    const double q[2] = {0, 0};
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {[&] { tree.knn_search(q, idx, dst, 0.0f); },
         "assertion `left == right` failed: knn_search: out_indices/out_dists length mismatch\n"
         "  left: 2\n right: 3"},
        {[&] { tree.rknn_search(q, idx, dst, 1.0, 0.0f); },
         "assertion `left == right` failed: rknn_search: out_indices/out_dists length mismatch\n"
         "  left: 2\n right: 3"},
        {[&] {
             std::vector<double> d2(2);
             // d2 matches idx in length, so the short query is the only fault in this call.
             tree.knn_search(std::span<const double>(q, 1), idx, d2, 0.0f);
         },
         "query vector length 1 is shorter than dim 2"},
        {[&] {
             std::vector<Interval<double>> b(3, Interval<double>{0, 1});
             tree.find_within_box(b);
         },
         "assertion `left == right` failed: find_within_box: bounds.len() != dim\n"
         "  left: 3\n right: 2"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no failure for: " << c.message;
        } catch (const Panic& p) {
            EXPECT_EQ(p.message(), c.message);
        }
    }
    testing::internal::GetCapturedStderr();
}

// ------------------------------------------------------------------- box

template <class T, class D>
void check_box_against_scan(std::size_t dim) {
    // 3000 points in leaves of 5 give a deep tree, and the 30 random boxes cut through many cells.
    auto pts = random_points<T>(3000, dim, 31);
    auto tree = make_tree<T, D, L2>(pts, dim, 5);
    std::mt19937 rng(32);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int t = 0; t < 30; ++t) {
        std::vector<Interval<T>> b(dim);
        for (auto& iv : b) {
            // Taking the min and max orders each interval, so no random box is inverted.
            T a = T(u(rng)), c = T(u(rng));
            iv = {std::min(a, c), std::max(a, c)};
        }
        // Put one box edge exactly on a stored coordinate: bounds are inclusive.
        b[0].low = pts[dim * std::size_t(t)];
        // find_within_box returns points in walk order, so its result is sorted before the
        // comparison.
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
    // An interval of -inf to +inf accepts every finite coordinate, so the expected result shows
    // only the walk order.
    std::vector<Interval<double>> all{{-kInf, kInf}};
    EXPECT_EQ(tree.find_within_box(all), (std::vector<std::uint32_t>{3, 2, 1, 0}));
    std::vector<Interval<double>> point{{2.0, 2.0}};
    EXPECT_EQ(tree.find_within_box(point), (std::vector<std::uint32_t>{2}));
    // An interval whose low end lies above its high end matches nothing.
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
    // Point 1 is (NaN, 5): its NaN first coordinate passes [-1, 1] and 5 lies inside [-1, 6].
    // Point 2, (9, 9), falls outside.
    std::vector<Interval<double>> box{{-1, 1}, {-1, 6}};
    EXPECT_EQ(with_nan.find_within_box(box), (std::vector<std::uint32_t>{0, 1}));
    auto empty = make_tree<double, DynDim, L2>({}, 1, 10);
    EXPECT_TRUE(empty.find_within_box(all).empty());
}

// ------------------------------------------------- non-finite coordinates

// The exhaustive answer over the points a search may report: a NaN or
// infinite distance (or exactly the type's maximum) is never admitted.
template <class T, class M>
std::vector<std::pair<T, std::uint32_t>> admissible(const std::vector<T>& pts, std::size_t dim,
                                                    std::span<const T> q) {
    const OwnedRows<T> rows = OwnedRows<T>::make(pts, dim);
    std::vector<std::pair<T, std::uint32_t>> out;
    for (std::size_t p = 0; p < rows.n_rows(); ++p) {
        const T d = M::eval(q, rows, p, dim);
        // d < max fails for NaN, for +inf and for exactly the type's maximum, so all three are
        // left out, just as the result sets leave them out.
        if (d < std::numeric_limits<T>::max()) out.emplace_back(d, std::uint32_t(p));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

struct NonFiniteCase {
    // name is passed to SCOPED_TRACE, so a failure reports which case broke.
    const char* name;
    std::size_t dim;
    std::size_t leaf;
    std::vector<double> points;  // in units of `scale`
    std::vector<double> query;
    bool near_max = false;       // scale = 0.25 * sqrt(max): squares sum past the maximum
};

// Each hides a neighbour from a search that trusts its bounds: a NaN split
// value from +inf and -inf, a NaN coordinate (as split value, and as the
// first point of a right-hand leaf, whose box the union then drops), and an
// incremental bound that overflows although the distances are finite.
const NonFiniteCase kNonFiniteCases[] = {
    {"plus and minus infinity", 1, 1, {kInf, 0, 1, -kInf}, {0.1}},
    {"NaN coordinate", 1, 1, {kNaN, 0, 1, 2}, {0.1}},
    {"NaN first in a right-hand leaf", 2, 2, {0, -3, -kInf, -3, 1, kNaN, 3, 4}, {0, 2}},
    {"NaN beside infinities in 3-D", 3, 1,
     {kNaN, 1, 1, 2, 2, kInf, -kInf, 0, 0, 1, 0, 1, 5, 5, 5, 0.5, 0.5, 0.5}, {0.4, 0.4, 0.4}},
    {"overflowing bound", 1, 1, {3, 3.6}, {0}, true},
    {"overflowing bound in 2-D", 2, 1, {2.9, 0, 0, 2.9, 3.5, 0}, {0, 0}, true},
};

template <class T>
void check_non_finite_case(const NonFiniteCase& c) {
    SCOPED_TRACE(c.name);
    // With near_max, point 3 becomes 0.75·√max, whose square is 0.5625·max, and 3.6 gives
    // 0.81·max. Each distance is finite, but sums of such squares pass the maximum.
    const double scale = c.near_max ? 0.25 * std::sqrt(double(std::numeric_limits<T>::max())) : 1;
    std::vector<T> pts, q;
    for (double v : c.points) pts.push_back(T(v * scale));
    for (double v : c.query) q.push_back(T(v * scale));
    // n counts rows, not coordinates, and also serves as the sentinel index no point has.
    const std::size_t n = pts.size() / c.dim;
    auto tree = make_tree<T, DynDim, L2>(pts, c.dim, c.leaf);
    const auto want = admissible<T, L2>(pts, c.dim, q);
    // Every case must leave at least one finite neighbour, or the checks below would pass with
    // nothing to compare.
    ASSERT_FALSE(want.empty());
    for (std::size_t k : {std::size_t(1), std::size_t(2), n + 1}) {
        std::vector<std::uint32_t> idx(k, std::uint32_t(n));
        std::vector<T> dst(k, std::numeric_limits<T>::infinity());
        tree.knn_search(q, idx, dst, 0.0f);
        expect_same_neighbours<T>(idx, dst, want, k);
        // Slots past the number of admissible points must keep the sentinel, even where the tree
        // holds more rows than that.
        for (std::size_t i = std::min(k, want.size()); i < k; ++i) EXPECT_EQ(idx[i], n) << k;
    }
    std::vector<ResultItem<std::uint32_t, T>> hits;
    // An infinite radius must return exactly the admissible points with the oracle's distances, in
    // ascending order.
    tree.radius_search_with(q, hits, true, std::numeric_limits<T>::infinity(), 0.0f);
    ASSERT_EQ(hits.size(), want.size());
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].dist, want[i].first);

    // Both walks, started at the root without its box, agree call for call.
    using Desc = detail::Descent<T, DynDim, L2, RecordingSet<T>, AcceptAll, NoSearchProbe>;
    const auto view = tree.view();
    // A capacity of n lets every admissible point fit, so the recorded logs cover the whole
    // search.
    RecordingSet<T> a(n), b(n);
    std::vector<T> dists_a(c.dim, T(0)), dists_b(c.dim, T(0));
    // A factor of T(1) is the same as eps 0, so no far child is opened on any approximation
    // allowance.
    Desc(view, a, AcceptAll{}, q, dists_a, T(1)).hybrid(0, 0, T(0));
    Desc(view, b, AcceptAll{}, q, dists_b, T(1)).explicit_walk(0, T(0));
    EXPECT_EQ(a.calls, b.calls);
    // The two walks must also end with the same bound, not just the same admissions.
    EXPECT_EQ(a.inner.worst_distance(), b.inner.worst_distance());
    expect_same_neighbours<T>(std::span<const std::uint32_t>(b.idx), std::span<const T>(b.dst),
                              want, std::min(n, want.size()));
}

TEST(NonFinite, NoNeighbourIsHidden) {
    for (const NonFiniteCase& c : kNonFiniteCases) {
        check_non_finite_case<double>(c);
        check_non_finite_case<float>(c);
    }
}

// What still prunes on such data, on purpose: eps = NaN never opens a far
// child, and a query with a NaN or infinite coordinate admits nothing.
TEST(NonFinite, NaNEpsAndNonFiniteQueriesKeepTheirRules) {
    auto tree = make_tree<double, DynDim, L2>({kInf, 0, 1, -kInf}, 1, 1);
    const double q[1] = {0.1};
    std::vector<std::uint32_t> idx(4, 4);
    std::vector<double> dst(4, kInf);
    tree.knn_search(q, idx, dst, 0.0f);
    // Query 0.1 lies at 0.01 from point 1 and 0.81 from point 2. The two infinite points give
    // infinite distances and are never admitted, so slots 2 and 3 keep 4.
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 2, 4, 4}));
    // The near path ends at an infinite point; no far child is opened.
    std::fill(idx.begin(), idx.end(), 4u);
    tree.knn_search(q, idx, dst, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(idx, (std::vector<std::uint32_t>(4, 4)));
    // A non-finite query gives NaN or infinite distances to every point, -inf minus -inf being
    // NaN, so all four slots keep 4.
    for (double x : {kNaN, kInf, -kInf}) {
        const double bad[1] = {x};
        std::vector<std::uint32_t> i(4, 4);
        std::vector<double> d(4, kInf);
        tree.knn_search(bad, i, d, 0.0f);
        EXPECT_EQ(i, (std::vector<std::uint32_t>(4, 4))) << x;
    }
}

TEST(BoxSearch, NaNCoordinatesHideNoPointInTheBox) {
    // The root's low side starts with the NaN point: its split value is NaN.
    auto tree = make_tree<double, DynDim, L2>({kNaN, 0, 1, 2}, 1, 1);
    // Point 0 is NaN, point 1 lies at 0 inside [-1, 0.5], and points 1 and 2 lie outside.
    std::vector<Interval<double>> box{{-1.0, 0.5}};
    auto got = tree.find_within_box(box);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1}));  // a NaN coordinate is never rejected
}


}  // namespace
}  // namespace quorbelin
