// The descent: its recursive and explicit-stack walks admit the same points in the same order, and deep trees hand off and spill.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "result_set.hpp"
#include "search.hpp"
#include "search_oracle.hpp"

namespace quorbelin {
namespace {

// For every eps, including negative and NaN, the recursive `hybrid` walk and `explicit_walk` from
// node 0 must record the same sequence of calls on the result set.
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
            std::vector<double> dists_a(dim, 0.0), dists_b(dim, 0.0);
            // eps enters the walks only as the factor 1 + eps.
            const double factor = 1.0 + double(eps);
            Desc(view, a, AcceptAll{}, q, dists_a, factor).hybrid(0, 0, {0.0, 0.0});
            Desc(view, b, AcceptAll{}, q, dists_b, factor).explicit_walk(0, {0.0, 0.0});
            ASSERT_EQ(a.calls, b.calls) << "eps " << eps << " query " << qi;
            // The walk modifies the per-dimension distances as it descends and must restore them
            // to zero by the time it returns.
            EXPECT_EQ(dists_b, std::vector<double>(dim, 0.0));  // restored on return
        }
    }
}

// The counters are static so the probe type can count without an instance. Tests reset them to
// zero before each search.
struct CountingProbe {
    static inline int handoffs = 0;
    static inline int spills = 0;
    static void on_descent() noexcept {}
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
        // Axis 0 holds 2^i and every other axis holds 0.5, so the leaf-size-1 tree is 300 levels
        // deep.
        pts.push_back(std::ldexp(1.0, i));
        for (std::size_t d = 1; d < dim; ++d) pts.push_back(0.5);
    }
    auto tree = make_tree<double, DynDim, L2>(pts, dim, 1);
    std::vector<double> q(dim, 0.5);
    q[0] = 0.75;
    const auto want = brute<double, L2>(pts, dim, q);

    CountingProbe::handoffs = CountingProbe::spills = 0;
    const std::size_t k = 5;
    // Index 300 is one past the last point and serves as a sentinel.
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
    tree.rknn_search(q, idx, dst, 3.0, 0.0f);
    std::size_t within = 0;
    while (within < want.size() && want[within].first < 3.0) ++within;
    expect_same_neighbours<double>(idx, dst, want, std::min(k, within));
    // Result slots beyond the points within the radius keep the sentinel.
    for (std::size_t i = within; i < k; ++i) EXPECT_EQ(idx[i], 300u);

    std::vector<ResultItem<std::uint32_t, double>> hits;
    // `true` asks for sorted results, so the hits must follow the brute-force order exactly, both
    // index and distance.
    tree.radius_search_with(q, hits, true, 100.0, 0.0f);
    std::size_t in_radius = 0;
    while (in_radius < want.size() && want[in_radius].first < 100.0) ++in_radius;
    ASSERT_EQ(hits.size(), in_radius);
    for (std::size_t i = 0; i < in_radius; ++i) {
        EXPECT_EQ(hits[i].index, want[i].second);
        EXPECT_EQ(hits[i].dist, want[i].first);
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, ChainTree, testing::Values(1, 2, 3));

// 2000 random points with leaf size 10 give a shallow tree, so neither the hand-off nor the spill
// path may run.
TEST(Descent, ShallowTreeNeverHandsOff) {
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

}  // namespace
}  // namespace quorbelin
