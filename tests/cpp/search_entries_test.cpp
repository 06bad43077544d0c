// The static tree's search entries: empty trees, radius edges, NaN queries and the internal-failure texts.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "failure.hpp"
#include "search_oracle.hpp"

namespace quorbelin {
namespace {

// The empty tree is built for dimension 3 but queried with one value, yet no length failure is
// expected and the caller's fill of 9 stays in every slot, since a tree without nodes is never
// searched.
TEST(Entries, EdgeCases) {
    auto empty = make_tree<double, DynDim, L2>({}, 3, 10);
    std::vector<std::uint32_t> idx(2, 9);
    std::vector<double> dst(2, kInf);
    const double short_q[1] = {0.0};
    empty.knn_search(short_q, idx, dst, 0.0f);  // no nodes: nothing checked, nothing written
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{9, 9}));
    std::vector<ResultItem<std::uint32_t, double>> hits{{1, 1.0}};
    // hits starts with a stale item, and the expectation that it ends empty shows that the call
    // drops earlier contents even when nothing can be found.
    empty.radius_search_with(short_q, hits, true, kInf, 0.0f);
    EXPECT_TRUE(hits.empty());

    auto tree = make_tree<double, DynDim, L2>({0, 0, 1, 1, 2, 2}, 2, 1);
    // A point at exactly the radius is excluded; NaN/negative radius admit nothing.
    const double origin[3] = {0.0, 0.0, 123.0};  // longer than dim: extra values ignored
    // The points (0,0), (1,1) and (2,2) lie at squared L2 distances 0, 2 and 8 from the origin, so
    // radius 2.0 admits only point 0 because point 1 sits exactly on the radius. Since hits is
    // reused, each round must replace what the round before left in it.
    for (double r : {2.0, -1.0, kNaN, 0.0}) {
        tree.radius_search_with(origin, hits, false, r, 0.0f);
        std::vector<std::uint32_t> got;
        for (auto& h : hits) got.push_back(h.index);
        EXPECT_EQ(got, (r == 2.0 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{}))
            << r;
    }
    // An infinite radius admits all three points, and the farthest, (2,2), reports 8, which is 2²
    // + 2²: distances are squared, not rooted.
    tree.radius_search_with(origin, hits, true, kInf, 0.0f);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[2].dist, 8.0);

    // NaN query coordinate: every distance is NaN, nothing admitted.
    const double nanq[2] = {kNaN, 0.0};
    std::vector<std::uint32_t> i1(1, 3);
    std::vector<double> d1(1, kInf);
    // With a NaN coordinate no distance compares below the bound, so the single slot keeps its
    // fill of 3.
    tree.knn_search(nanq, i1, d1, 0.0f);
    EXPECT_EQ(i1[0], 3u);
}

TEST(Entries, InternalFailureTexts) {
    auto tree = make_tree<double, DynDim, L2>({0, 0, 1, 1}, 2, 1);
    std::vector<std::uint32_t> idx(2);
    std::vector<double> dst(3);
    const double q[2] = {0, 0};
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Each case pairs a misuse with the exact panic text, so any change to these messages must be
    // made here too.
    const Case cases[] = {
        {[&] { tree.knn_search(q, idx, dst, 0.0f); },
         "assertion `left == right` failed: knn_search: out_indices/out_dists length mismatch\n"
         "  left: 2\n right: 3"},
        {[&] { tree.rknn_search(q, idx, dst, 1.0, 0.0f); },
         "assertion `left == right` failed: rknn_search: out_indices/out_dists length mismatch\n"
         "  left: 2\n right: 3"},
        {[&] {
             // d2 has the same length as idx, so the only fault left in this call is the one-value
             // query.
             std::vector<double> d2(2);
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
    // The panic's own output goes to stderr; it is captured here and discarded at the end so that
    // the test log stays clean.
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

}  // namespace
}  // namespace quorbelin
