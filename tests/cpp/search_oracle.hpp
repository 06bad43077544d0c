/*
 * Builds trees through the library's builder, draws uniform random points and ranks every point by
 * exhaustive scan, so that search results can be checked against a known answer. make_tree moves
 * the points into owned rows and picks the builder constructor by whether the dimension is fixed
 * in the type. brute evaluates the metric on each row and stable-sorts by distance.
 * expect_same_neighbours then requires exact distances slot by slot and lets indices differ only
 * within runs of equal distance. check_knn_against_brute chains these steps, and RecordingSet logs
 * each admission it passes on to a wrapped KnnResultSet.
 */
#pragma once
// The exhaustive-scan oracle of the search tests: trees built the library's
// way, random points, the sorted scan and the comparison that accepts any
// order among equal distances.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "result_set.hpp"
#include "tree.hpp"

namespace quorbelin {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T, class D, class M>
KdTree<T, D, M> make_tree(std::vector<T> points, std::size_t dim, std::size_t leaf) {
    auto rows = OwnedRows<T>::make(std::move(points), dim);
    auto builder = [&] {
        // A fixed dimension takes no dimension argument, so only the dynamic builder receives
        // D{dim}; the immediately called lambda lets both branches initialise one variable.
        if constexpr (is_const_dim<D>::value)
            return KdTreeBuilder<T, D>(std::move(rows));
        else
            return KdTreeBuilder<T, D>(std::move(rows), D{dim});
    }();
    builder.leaf_max_size(leaf);
    return builder.template build<M>();
}

template <class T>
std::vector<T> random_points(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> v(n * dim);
    for (auto& x : v) x = T(u(rng));
    return v;
}

template <class T, class M>
std::vector<std::pair<T, std::uint32_t>> brute(const std::vector<T>& pts, std::size_t dim,
                                               std::span<const T> q) {
    const OwnedRows<T> rows = OwnedRows<T>::make(pts, dim);
    std::vector<std::pair<T, std::uint32_t>> all;
    for (std::size_t p = 0; p < rows.n_rows(); ++p)
        all.emplace_back(M::eval(q, rows, p, dim), std::uint32_t(p));
    // A stable sort keeps points at equal distance in index order, so the oracle's ties are
    // reproducible from run to run.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return all;
}

// Distances must match exactly; indices may differ only within a run of equal distances.
template <class T>
void expect_same_neighbours(std::span<const std::uint32_t> got_idx, std::span<const T> got_dst,
                            const std::vector<std::pair<T, std::uint32_t>>& want, std::size_t k) {
    const std::size_t c = std::min(k, want.size());
    for (std::size_t i = 0; i < c; ++i) ASSERT_EQ(got_dst[i], want[i].first) << "slot " << i;
    // The loop walks runs of equal returned distance. Each index in a run must be among the points
    // at that distance anywhere in want, so a tree that breaks ties differently, even at the k-th
    // slot, still passes.
    for (std::size_t i = 0; i < c;) {
        std::size_t j = i;
        while (j < c && got_dst[j] == got_dst[i]) ++j;
        std::vector<std::uint32_t> g(got_idx.begin() + i, got_idx.begin() + j);
        std::vector<std::uint32_t> w;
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
    // With k = n + 3 more neighbours are asked for than exist, so the last three slots must keep
    // their sentinel fill of index n and an infinite distance.
    for (std::size_t k : {std::size_t(1), std::size_t(5), n + 3}) {
        for (std::size_t qi = 0; qi < 20; ++qi) {
            std::span<const T> q(queries.data() + qi * dim, dim);
            std::vector<std::uint32_t> idx(k, std::uint32_t(n));
            std::vector<T> dst(k, std::numeric_limits<T>::infinity());
            tree.knn_search(q, idx, dst, 0.0f);
            const auto want = brute<T, M>(pts, dim, q);
            expect_same_neighbours<T>(idx, dst, want, k);
            for (std::size_t i = std::min(k, n); i < k; ++i) {
                EXPECT_EQ(idx[i], n);
                EXPECT_TRUE(std::isinf(dst[i]));
            }
        }
    }
}

// Records every admission so that two runs can be compared call for call.
template <class T>
struct RecordingSet {
    std::vector<std::uint32_t> idx;
    std::vector<T> dst;
    std::vector<std::pair<std::uint32_t, T>> calls;
    KnnResultSet<T> inner;
    explicit RecordingSet(std::size_t k) : idx(k), dst(k), inner(std::span(idx), std::span(dst)) {}
    // inner holds spans over idx and dst, so a copy would still write into the original's vectors;
    // copying is therefore deleted.
    RecordingSet(const RecordingSet&) = delete;
    T worst_distance() const { return inner.worst_distance(); }
    void add_point(std::uint32_t p, T d) {
        calls.emplace_back(p, d);
        inner.add_point(p, d);
    }
};

}  // namespace quorbelin
