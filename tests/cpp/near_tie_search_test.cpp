// Near ties: clusters of points a few units in the last place apart, where
// the descent's incrementally rounded cell bound can come out above the
// computed distance of a point inside the cell. Every search must still report
// exactly what an exhaustive scan with the metric's own arithmetic reports:
// static trees and forests, both walks, every metric and dimension kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "dynamic.hpp"
#include "result_set.hpp"
#include "search.hpp"
#include "search_oracle.hpp"

namespace quorbelin {
namespace {

template <class T>
struct NearTieSet {
    std::vector<T> points;
    std::vector<T> queries;
};

// 1 to 4 centres in [-scale, scale]^dim, each point a centre moved by -3..3
// units in the last place per coordinate; each query near a centre, at a
// distance from the cluster of scale * 10^-e, e in {0, 2, 4, 7}.
template <class T>
NearTieSet<T> near_tie_set(std::size_t n, std::size_t dim, std::size_t queries, double scale,
                           unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> steps(-3, 3);
    const std::size_t centre_count = 1 + rng() % 4;
    std::vector<T> centres(centre_count * dim);
    for (T& c : centres) c = T(scale * unit(rng));
    NearTieSet<T> set;
    for (std::size_t p = 0; p < n; ++p) {
        const T* c = centres.data() + (rng() % centre_count) * dim;
        for (std::size_t d = 0; d < dim; ++d) {
            T x = c[d];
            for (int s = steps(rng); s != 0; s -= s > 0 ? 1 : -1)
                x = std::nextafter(x, s > 0 ? std::numeric_limits<T>::infinity()
                                            : -std::numeric_limits<T>::infinity());
            set.points.push_back(x);
        }
    }
    constexpr double reach[] = {1.0, 1e-2, 1e-4, 1e-7};
    for (std::size_t q = 0; q < queries; ++q) {
        const T* c = centres.data() + (rng() % centre_count) * dim;
        const double r = scale * reach[rng() % 4];
        for (std::size_t d = 0; d < dim; ++d) set.queries.push_back(T(c[d] + r * unit(rng)));
    }
    return set;
}

template <class T>
T just_above(T x) {
    return std::nextafter(x, std::numeric_limits<T>::infinity());
}

// The exhaustive scan's indices strictly below `radius`, ascending.
template <class T>
std::vector<std::uint32_t> within(const std::vector<std::pair<T, std::uint32_t>>& all, T radius) {
    std::vector<std::uint32_t> out;
    for (const auto& [d, i] : all)
        if (d < radius) out.push_back(i);
    std::sort(out.begin(), out.end());
    return out;
}

// The indices a radius search reports, in its order.
template <class T, class D, class M>
std::vector<std::uint32_t> radius_indices(const KdTree<T, D, M>& tree, std::span<const T> q,
                                          T radius) {
    std::vector<ResultItem<std::uint32_t, T>> items;
    tree.radius_search_with(q, items, false, radius, 0.0f);
    std::vector<std::uint32_t> out;
    for (const auto& item : items) out.push_back(item.index);
    return out;
}
template <class T, class D, class M>
std::vector<std::uint32_t> radius_indices(const DynamicKdTree<T, D, M>& forest,
                                          std::span<const T> q, T radius) {
    std::vector<ResultItem<std::uint32_t, T>> items;
    RadiusResultSet<T> rs(items, radius);
    forest.find_neighbors(rs, q, false, 0.0f);
    std::vector<std::uint32_t> out;
    for (const auto& item : items) out.push_back(item.index);
    return out;
}

// k-nearest, k-nearest within one unit above the k-th distance, and radius
// searches at one unit above several distances, against the scan of `brute`.
template <class T, class Searcher>
void expect_exact_answers(const Searcher& tree, const std::vector<T>& queries, std::size_t dim,
                          const std::vector<std::pair<T, std::uint32_t>>* scans,
                          std::size_t n_total, const char* where) {
    const std::size_t count = queries.size() / dim;
    for (std::size_t qi = 0; qi < count; ++qi) {
        SCOPED_TRACE(testing::Message() << where << " query " << qi);
        const std::span<const T> q(queries.data() + qi * dim, dim);
        const auto& want = scans[qi];
        for (std::size_t k : {std::size_t(1), std::size_t(3)}) {
            std::vector<std::uint32_t> idx(k, std::uint32_t(n_total));
            std::vector<T> dst(k, std::numeric_limits<T>::infinity());
            tree.knn_search(q, idx, dst, 0.0f);
            expect_same_neighbours<T>(idx, dst, want, k);

            const T radius = just_above(want[std::min(k, want.size()) - 1].first);
            std::fill(idx.begin(), idx.end(), std::uint32_t(n_total));
            std::fill(dst.begin(), dst.end(), std::numeric_limits<T>::infinity());
            tree.rknn_search(q, idx, dst, radius, 0.0f);
            expect_same_neighbours<T>(idx, dst, want, k);
        }
        for (std::size_t j : {std::size_t(0), want.size() / 3, want.size() - 1}) {
            const T radius = just_above(want[j].first);
            std::vector<std::uint32_t> got = radius_indices(tree, q, radius);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, within(want, radius)) << "radius just above scan entry " << j;
        }
    }
}

template <class T, class D, class M>
std::vector<std::vector<std::pair<T, std::uint32_t>>> scans_of(const NearTieSet<T>& set,
                                                               std::size_t dim) {
    std::vector<std::vector<std::pair<T, std::uint32_t>>> scans;
    for (std::size_t qi = 0; qi < set.queries.size() / dim; ++qi)
        scans.push_back(brute<T, M>(set.points, dim,
                                    std::span<const T>(set.queries.data() + qi * dim, dim)));
    return scans;
}

template <class D>
D dim_kind(std::size_t dim) {
    if constexpr (is_const_dim<D>::value)
        return D{};
    else
        return D{dim};
}

// Both walks from the root with every entry 0 (a weaker bound, still a true
// one) must give the scan's k nearest.
template <class T, class D, class M>
void expect_both_walks_exact(const KdTree<T, D, M>& tree, const NearTieSet<T>& set,
                             std::size_t dim,
                             const std::vector<std::vector<std::pair<T, std::uint32_t>>>& scans) {
    using Storage = detail::DimStorage<T, D>;
    using Desc = detail::Descent<T, D, M, RecordingSet<T>, AcceptAll, NoSearchProbe>;
    const auto view = tree.view();
    for (std::size_t qi = 0; qi < scans.size(); ++qi) {
        const auto query =
            Storage::make_query(std::span<const T>(set.queries.data() + qi * dim, dim), view.dim);
        for (bool explicit_stack : {false, true}) {
            RecordingSet<T> rs(3);
            auto dists = Storage::make_dists(view.dim);
            Desc desc(view, rs, AcceptAll{}, query, dists, T(1));
            if (explicit_stack)
                desc.explicit_walk(0, {T(0), T(0)});
            else
                desc.hybrid(0, 0, {T(0), T(0)});
            expect_same_neighbours<T>(rs.idx, rs.dst, scans[qi], 3);
        }
    }
}

template <class T, class D, class M>
void check_static(std::size_t dim, unsigned seed) {
    for (double scale : {1e-2, 1.0, 1e3}) {
        for (std::size_t leaf : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "dim " << dim << " scale " << scale << " leaf "
                                            << leaf);
            const auto set = near_tie_set<T>(40, dim, 12, scale, seed++);
            const auto scans = scans_of<T, D, M>(set, dim);
            const auto tree = make_tree<T, D, M>(set.points, dim, leaf);
            expect_exact_answers<T>(tree, set.queries, dim, scans.data(), 40, "tree");
            expect_both_walks_exact(tree, set, dim, scans);
        }
    }
}

// Batches of 1, 5 and the rest spread the points over several slots, so the
// slot skip and the shared bound across slots are exercised too.
template <class T, class D, class M>
void check_forest(std::size_t dim, unsigned seed) {
    for (double scale : {1e-2, 1.0, 1e3}) {
        for (std::size_t leaf : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "forest dim " << dim << " scale " << scale
                                            << " leaf " << leaf);
            const auto set = near_tie_set<T>(45, dim, 12, scale, seed++);
            const auto scans = scans_of<T, D, M>(set, dim);
            auto forest = DynamicKdTreeBuilder<T, D>(dim, dim_kind<D>(dim))
                              .leaf_max_size(leaf)
                              .template build<M>();
            const std::span<const T> all(set.points);
            forest.append(all.subspan(0, dim));
            forest.append(all.subspan(dim, 5 * dim));
            forest.append(all.subspan(6 * dim));
            expect_exact_answers<T>(forest, set.queries, dim, scans.data(), 45, "forest");
        }
    }
}

// A far cell's bound is rounded afresh at every far step on its path, so
// deep paths carry the most rounding: a query outside a deep tree, and a
// radius one unit above each point's distance, which the point at the near
// side of its cell must still meet.
template <class T, class M>
void check_every_boundary_point(std::size_t dim, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double scale : {1e-2, 1.0, 1e3}) {
        std::vector<T> points(300 * dim);
        for (T& x : points) x = T(scale * (1.0 + unit(rng)));
        const auto tree = make_tree<T, DynDim, M>(points, dim, 1);
        for (double gap : {1e-6, 1e-3, 0.3, 5.0}) {
            std::vector<T> q(dim);
            for (T& x : q) x = T(scale * (1.0 - gap * (1.0 + unit(rng))));
            const auto want = brute<T, M>(points, dim, q);
            for (std::size_t j = 0; j < want.size(); ++j) {
                const T radius = just_above(want[j].first);
                auto got = radius_indices(tree, std::span<const T>(q), radius);
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, within(want, radius))
                    << "dim " << dim << " scale " << scale << " gap " << gap << " entry " << j;
            }
        }
    }
}

// One-dimensional clusters within a few hundred units in the last place of
// 1, searched from 0: every far step on a path adds a cut of almost the same
// size, so the rounding of each step adds up along the path rather than
// staying a few units of roundoff of the final bound. Seed 102 gives a cell
// whose rule bound came out more than 2 (dim + 4) units above its nearest
// point's distance.
TEST(NearTiePaths, RoundingAddsUpAlongPathsOfFarSteps) {
    for (unsigned seed = 96; seed < 112; ++seed) {
        std::mt19937_64 rng(seed);
        const std::size_t n = std::size_t{256} << (seed % 3);
        const std::uint64_t spread = std::uint64_t{1} << (4 + seed % 12);
        std::vector<double> points(n);
        for (double& x : points) x = 1.0 + std::ldexp(double(rng() % spread), -52);
        const auto tree = make_tree<double, DynDim, L1>(points, 1, 1 + seed % 2);
        const std::vector<double> q{0.0};
        const auto want = brute<double, L1>(points, 1, q);
        for (std::size_t j = 0; j < want.size(); ++j) {
            const double radius = just_above(want[j].first);
            auto got = radius_indices(tree, std::span<const double>(q), radius);
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, within(want, radius)) << "seed " << seed << " entry " << j;
        }
    }
}

// Two hand-built trees, where one margin alone decides. e is a unit in the
// last place of 1.
TEST(NearTiePaths, HandBuiltCases) {
    const double e = std::ldexp(1.0, -52);
    // 40-D "l1": the leaf's grouped sum drops the 36 tiny terms of either
    // point, which the bound, summed in another order, keeps: the far cell's
    // bound is 1 + 4e, above point 1's distance of 1, by more than the
    // drift; only the per-dimension margin saves it.
    {
        const double s = 0.9375 * std::ldexp(1.0, -55);
        std::vector<double> points = {-0.5, 0.5 + e, 0.0, 0.0};
        points.resize(40, s);
        std::vector<double> second = {1.0, 0.0, 0.0, 0.0};
        second.resize(40, s);
        points.insert(points.end(), second.begin(), second.end());
        const auto tree = make_tree<double, DynDim, L1>(points, 40, 1);
        const std::vector<double> q(40, 0.0);
        std::vector<std::uint32_t> idx(1);
        std::vector<double> dst(1);
        tree.knn_search(q, idx, dst, 0.0f);
        EXPECT_EQ(idx[0], 1u);
        EXPECT_EQ(dst[0], 1.0);
        expect_same_neighbours<double>(idx, dst, brute<double, L1>(points, 40, q), 1);
    }
    // eps = 1: a cell the rule skips holds a point (index 1) nearer than the
    // bound; visiting it would lower the bound so far that the rule then
    // skips the cell of the nearer point 2, which it visits as things are.
    // With eps > 0 the rule stays as it is: point 2.
    {
        const std::vector<double> points = {1.0,     -(1.0 + 6 * e), 1.0 + 3 * e, 0.0,
                                            1.0,     e,              2.5,         1.0 + 7 * e};
        const auto tree = make_tree<double, DynDim, L1>(points, 2, 1);
        const std::vector<double> q = {0.0, 0.0};
        std::vector<std::uint32_t> idx(1);
        std::vector<double> dst(1);
        tree.knn_search(q, idx, dst, 1.0f);
        EXPECT_EQ(idx[0], 2u);
        EXPECT_EQ(dst[0], 1.0 + e);
        tree.knn_search(q, idx, dst, 0.0f);
        EXPECT_EQ(idx[0], 2u);
    }
}

template <class T>
class NearTies : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(NearTies, ElementTypes);

TYPED_TEST(NearTies, StaticTreesAnswerAsTheScan) {
    using T = TypeParam;
    check_static<T, ConstDim<2>, L2>(2, 100);
    check_static<T, ConstDim<3>, L2>(3, 200);
    for (std::size_t dim : {1, 2, 5, 8, 13, 20}) {
        check_static<T, DynDim, L2>(dim, 300 + dim * 10);
        check_static<T, DynDim, L1>(dim, 600 + dim * 10);
        check_static<T, DynDim, L2Simple>(dim, 900 + dim * 10);
        check_static<T, DynDim, L2Fma>(dim, 1200 + dim * 10);
    }
}

TYPED_TEST(NearTies, DeepPathsKeepEveryBoundaryPoint) {
    using T = TypeParam;
    for (std::size_t dim : {1, 2}) {
        check_every_boundary_point<T, L2>(dim, 2000 + unsigned(dim));
        check_every_boundary_point<T, L1>(dim, 2100 + unsigned(dim));
        check_every_boundary_point<T, L2Simple>(dim, 2200 + unsigned(dim));
    }
}

TYPED_TEST(NearTies, ForestsAnswerAsTheScan) {
    using T = TypeParam;
    check_forest<T, ConstDim<2>, L2>(2, 1500);
    check_forest<T, ConstDim<3>, L2>(3, 1600);
    for (std::size_t dim : {1, 4, 9}) {
        check_forest<T, DynDim, L2>(dim, 1700 + dim * 10);
        check_forest<T, DynDim, L1>(dim, 1800 + dim * 10);
        check_forest<T, DynDim, L2Simple>(dim, 1900 + dim * 10);
    }
}

}  // namespace
}  // namespace quorbelin
