// Leaf scans: a leaf of leaf-ordered rows, scanned in blocks by the metric's
// row kernel or read from a pass over all rows, admits exactly what the
// row-by-row scan admits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "full_pass.hpp"
#include "node.hpp"
#include "result_set.hpp"
#include "search.hpp"
#include "search_oracle.hpp"
#include "simd.hpp"

namespace quorbelin {
namespace {

// Records every admission of any result set, call for call.
template <class T, class RS>
struct Recorded {
    RS& inner;
    std::vector<std::pair<std::uint32_t, T>> calls;
    T worst_distance() const { return inner.worst_distance(); }
    void add_point(std::uint32_t p, T d) {
        calls.emplace_back(p, d);
        inner.add_point(p, d);
    }
};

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

// A leaf of leaf-ordered rows is scanned in blocks by the metric's row kernel,
// or reads its distances from a pass over all rows made before the descent;
// the same tree read through its input-order rows takes the row-by-row path.
// All must admit the same points with the same distance bits in the same
// order, for k-nearest, k-nearest within a radius and radius queries, on every
// dispatch path, over data with duplicate, NaN and infinite rows.
template <class T, class M = L2>
void check_leaf_blocks_against_rows(std::size_t dim, std::size_t leaf, bool with_nan = true) {
    constexpr std::size_t N = 700;
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    auto pts = random_points<T>(N, dim, unsigned(dim * 31 + leaf));
    for (std::size_t i = 0; i + 1 < N; i += 37)  // duplicates
        std::copy_n(pts.begin() + i * dim, dim, pts.begin() + (i + 1) * dim);
    pts[50 * dim + dim - 1] = inf;
    pts[120 * dim + dim / 2] = -inf;
    std::fill_n(pts.begin() + 300 * dim, dim, inf);
    if (with_nan) {  // the searches then skip no cell
        pts[5 * dim] = nan;
        std::fill_n(pts.begin() + 200 * dim, dim, nan);
    }
    auto tree = make_tree<T, DynDim, M>(pts, dim, leaf);
    const auto blocks = tree.view();
    ASSERT_TRUE(blocks.leaf_order);
    const OwnedRows<T> input_rows = OwnedRows<T>::make(tree.points_in_input_order(), dim);
    const TreeView<T, DynDim> rows{input_rows, blocks.nodes, blocks.vind, blocks.root_bbox,
                                   blocks.dim, false, blocks.nan_free};

    auto queries = random_points<T>(12, dim, unsigned(dim + 5));
    std::copy_n(pts.begin(), dim, queries.begin());  // on a duplicated point
    queries[dim + 1] = inf;
    const T radius = T(0.5) * T(dim);
    // How the block scans get their distances: computed per leaf, from one
    // pass over all rows made for the query first, or from a pass made for a
    // group of queries announced together. The thread's hint, which the
    // search also updates, is set before every search: in the group mode only
    // the fourth query's search may pass, so the group's distances start at
    // its fourth query and the later queries' searches must find theirs.
    enum class Mode { per_leaf, own_pass, group_pass };
    Mode mode = Mode::per_leaf;
    bool pass_now = false;
    const auto run = [&](const TreeView<T, DynDim>& view, std::span<const T> q, auto& rs, float eps) {
        Recorded<T, std::remove_reference_t<decltype(rs)>> rec{rs, {}};
        const double own = mode == Mode::own_pass ? 1.0 : 0.0;
        detail::full_pass_hint<T>() = {view.source.data.data(), own, own, pass_now ? 1.0 : 0.0};
        search_from_root<M>(view, rec, AcceptAll{}, q, eps);
        return rec.calls;
    };
    std::vector<const T*> announced;
    for (std::size_t qi = 0; qi < 12; ++qi) announced.push_back(queries.data() + qi * dim);
    for (const Mode m : {Mode::per_leaf, Mode::own_pass, Mode::group_pass}) {
        mode = m;
        std::optional<SharedPassScope<T>> group;
        if (m == Mode::group_pass) group.emplace(announced);
        for (std::size_t qi = 0; qi < 12; ++qi) {
            pass_now = m == Mode::group_pass && qi == 3;
            std::span<const T> q(announced[qi], dim);
            for (float eps : {0.0f, 0.5f}) {
                SCOPED_TRACE("mode " + std::to_string(int(m)) + " query " + std::to_string(qi) +
                             " eps " + std::to_string(eps));
                for (std::size_t k : {std::size_t(1), std::size_t(10)}) {
                    std::vector<std::uint32_t> ia(k), ib(k);
                    std::vector<T> da(k), db(k);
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
                    EXPECT_GE(calls.size(), 2u);  // the duplicate pair at least
                }
            }
        }
        if (group) {
            EXPECT_EQ(group->passes(), 1u);
            // Every search of the fourth and later queries, ten each, but the
            // one that made the pass.
            EXPECT_EQ(group->served(), 9u * 10u - 1u);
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

// Per query and node, the least distance of the subtree that is not NaN,
// +inf when there is none; nodes not in pre-order, or a leaf past the rows,
// are refused.
TEST(FullPass, SubtreeMinimaFollowThePreOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    //        0
    //      1    4
    //     2 3  5 6      leaves: rows [0,2) [2,3) [3,3) [3,6)
    const std::vector<Node<double>> nodes = {
        {1, 4, 0, 0, 0}, {2, 3, 0, 0, 0}, {0, 2, LEAF_MARK, 0, 0}, {2, 3, LEAF_MARK, 0, 0},
        {5, 6, 0, 0, 0}, {3, 3, LEAF_MARK, 0, 0}, {3, 6, LEAF_MARK, 0, 0}};
    // Two queries' distances, one after the other.
    const std::vector<double> dists = {5.0, nan, nan, 7.0, 2.0, inf,
                                       nan, 1.0, 3.0, inf, inf, nan};
    std::vector<double> out(2 * nodes.size(), -1.0);
    ASSERT_TRUE(detail::subtree_minima<double>(nodes, dists.data(), 6, 2, out.data()));
    EXPECT_EQ(out, (std::vector<double>{2.0, 5.0, 5.0, inf, 2.0, inf, 2.0,
                                        1.0, 1.0, 1.0, 3.0, inf, inf, inf}));

    auto child_first = nodes;
    child_first[4] = {0, 6, 0, 0, 0};
    EXPECT_FALSE(detail::subtree_minima<double>(child_first, dists.data(), 6, 2, out.data()));
    auto past_end = nodes;
    past_end[1] = {2, 7, 0, 0, 0};
    EXPECT_FALSE(detail::subtree_minima<double>(past_end, dists.data(), 6, 2, out.data()));
    EXPECT_FALSE(detail::subtree_minima<double>(nodes, dists.data(), 5, 1, out.data()));
}

// A chain one level deeper per point, far below the hand-off depth: searches
// served by a group's pass leave subtrees out in the explicit-stack walk too,
// and still admit exactly what the plain descent admits.
TEST(FullPass, ServedSearchesOfADeepTreeAdmitAsThePlainDescent) {
    constexpr std::size_t dim = 5;
    constexpr std::size_t n = 300;
    std::vector<double> pts;
    for (std::size_t i = 0; i < n; ++i) {
        pts.push_back(std::ldexp(1.0, int(i)));
        for (std::size_t d = 1; d < dim; ++d) pts.push_back(0.5);
    }
    auto tree = make_tree<double, DynDim, L2>(pts, dim, 1);
    const auto view = tree.view();
    ASSERT_TRUE(view.leaf_order);
    std::vector<double> queries;
    for (const double x : {0.75, 3.0, 1e6, 1e40, 5.0, 700.0, 1.5, 1e30})
        for (std::size_t d = 0; d < dim; ++d) queries.push_back(d == 0 ? x : 0.5);
    std::vector<const double*> announced;
    const std::size_t count = queries.size() / dim;
    for (std::size_t qi = 0; qi < count; ++qi) announced.push_back(queries.data() + qi * dim);

    std::size_t k = 0;
    const auto knn_calls = [&](std::size_t qi, double group_share) {
        std::vector<std::uint32_t> idx(k, n);
        std::vector<double> dst(k, std::numeric_limits<double>::infinity());
        KnnResultSet<double> knn(idx, dst);
        Recorded<double, KnnResultSet<double>> rec{knn, {}};
        detail::full_pass_hint<double>() = {view.source.data.data(), 0.0, 0.0, group_share};
        search_from_root<L2>(view, rec, AcceptAll{}, std::span<const double>(announced[qi], dim), 0.0f);
        return rec.calls;
    };
    for (const std::size_t kk : {std::size_t(1), std::size_t(6), std::size_t(40)}) {
        k = kk;
        std::vector<std::vector<std::pair<std::uint32_t, double>>> plain;
        for (std::size_t qi = 0; qi < count; ++qi) plain.push_back(knn_calls(qi, 0.0));
        SharedPassScope<double> group(announced);
        for (std::size_t qi = 0; qi < count; ++qi) {
            SCOPED_TRACE("k " + std::to_string(k) + " query " + std::to_string(qi));
            EXPECT_TRUE(same_calls(knn_calls(qi, qi == 0 ? 1.0 : 0.0), plain[qi]));
        }
        EXPECT_EQ(group.passes(), 1u);
        EXPECT_EQ(group.served(), count - 1);
    }
}

}  // namespace
}  // namespace quorbelin
