// Searches on trees holding infinities and NaN, and bounds that overflow:
// no neighbour may hide behind a NaN split value or a box that drops a point.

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

// The exhaustive answer over the points a search may report: a NaN or
// infinite distance (or exactly the type's maximum) is never admitted.
template <class T, class M>
std::vector<std::pair<T, std::uint32_t>> admissible(const std::vector<T>& pts, std::size_t dim,
                                                    std::span<const T> q) {
    const OwnedRows<T> rows = OwnedRows<T>::make(pts, dim);
    std::vector<std::pair<T, std::uint32_t>> out;
    for (std::size_t p = 0; p < rows.n_rows(); ++p) {
        const T d = M::eval(q, rows, p, dim);
        if (d < std::numeric_limits<T>::max()) out.emplace_back(d, std::uint32_t(p));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

struct NonFiniteCase {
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
    const double scale = c.near_max ? 0.25 * std::sqrt(double(std::numeric_limits<T>::max())) : 1;
    std::vector<T> pts, q;
    for (double v : c.points) pts.push_back(T(v * scale));
    for (double v : c.query) q.push_back(T(v * scale));
    const std::size_t n = pts.size() / c.dim;
    auto tree = make_tree<T, DynDim, L2>(pts, c.dim, c.leaf);
    const auto want = admissible<T, L2>(pts, c.dim, q);
    ASSERT_FALSE(want.empty());
    for (std::size_t k : {std::size_t(1), std::size_t(2), n + 1}) {
        std::vector<std::uint32_t> idx(k, std::uint32_t(n));
        std::vector<T> dst(k, std::numeric_limits<T>::infinity());
        tree.knn_search(q, idx, dst, 0.0f);
        expect_same_neighbours<T>(idx, dst, want, k);
        for (std::size_t i = std::min(k, want.size()); i < k; ++i) EXPECT_EQ(idx[i], n) << k;
    }
    std::vector<ResultItem<std::uint32_t, T>> hits;
    tree.radius_search_with(q, hits, true, std::numeric_limits<T>::infinity(), 0.0f);
    ASSERT_EQ(hits.size(), want.size());
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].dist, want[i].first);

    // Both walks, started at the root without its box, agree call for call.
    using Desc = detail::Descent<T, DynDim, L2, RecordingSet<T>, AcceptAll, NoSearchProbe>;
    const auto view = tree.view();
    RecordingSet<T> a(n), b(n);
    std::vector<T> dists_a(c.dim, T(0)), dists_b(c.dim, T(0));
    Desc(view, a, AcceptAll{}, q, dists_a, T(1)).hybrid(0, 0, {T(0), T(0)});
    Desc(view, b, AcceptAll{}, q, dists_b, T(1)).explicit_walk(0, {T(0), T(0)});
    EXPECT_EQ(a.calls, b.calls);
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
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 2, 4, 4}));
    // The near path ends at an infinite point; no far child is opened.
    std::fill(idx.begin(), idx.end(), 4u);
    tree.knn_search(q, idx, dst, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(idx, (std::vector<std::uint32_t>(4, 4)));
    // Over finite points too, and for eps = inf with a zero bound (inf * 0):
    // a NaN product fails the far test outright, however close the bound is
    // to the worst distance, so the near path's leaf is all that is scanned.
    struct FiniteCase {
        std::vector<double> points;
        double query;
        float eps;
    };
    const FiniteCase finite_cases[] = {
        {{0, 1, 2, 3}, 0.1, std::numeric_limits<float>::quiet_NaN()},
        {{0, 1, 2, 3}, 0.1, std::numeric_limits<float>::infinity()},
        {{0, 0, 0, 0}, 0.0, std::numeric_limits<float>::quiet_NaN()},
        {{0, 0, 0, 0}, 0.0, std::numeric_limits<float>::infinity()},
    };
    for (const FiniteCase& c : finite_cases) {
        auto finite = make_tree<double, DynDim, L2>(c.points, 1, 1);
        std::fill(idx.begin(), idx.end(), 4u);
        finite.knn_search(std::span<const double>(&c.query, 1), idx, dst, c.eps);
        EXPECT_EQ(std::count(idx.begin(), idx.end(), 4u), 3) << c.points[1] << " eps " << c.eps;
    }
    for (double x : {kNaN, kInf, -kInf}) {
        const double bad[1] = {x};
        std::vector<std::uint32_t> i(4, 4);
        std::vector<double> d(4, kInf);
        tree.knn_search(bad, i, d, 0.0f);
        EXPECT_EQ(i, (std::vector<std::uint32_t>(4, 4))) << x;
    }
}

}  // namespace
}  // namespace quorbelin
