/*
 * Builds a k-d tree over the rows of an OwnedRows source. middle_split picks a dimension and cut
 * value for one index range and partitions that range in place, and build drives it with an
 * explicit stack instead of recursion. Every range larger than the leaf size is split, and a
 * combine entry that runs after both child builds links the children and merges their boxes
 * upward. The result holds the permuted index order, the nodes in creation order with the root
 * first, and the tight bounding box of all rows.
 */
#pragma once
// A deliberately plain builder for the tests: the split rule and the
// iterative subtree build written out step by step, reading every coordinate
// through `vind`, with owned box vectors on the work stack. The library's
// builders (record layout, branch-free partition, fused scans, forks) must
// reproduce its trees bit for bit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "node.hpp"
#include "scalar.hpp"

namespace quorbelin::reference {

template <class T>
struct Split {
    std::size_t index;
    std::uint32_t dim;
    T value;
};

// Reorders range[0..n) so rows below the cut come first and returns the split position, dimension
// and cut value; build only calls it with n of at least one.
template <class T>
Split<T> middle_split(const OwnedRows<T>& src, std::size_t d, std::uint32_t* range, std::size_t n,
                      const std::vector<Interval<T>>& box) {
    auto at = [&](std::uint32_t p, std::size_t k) { return src.data[p * src.dim + k]; };
    T max_span = box[0].high - box[0].low;
    for (std::size_t k = 1; k < d; ++k)
        if (box[k].high - box[k].low > max_span) max_span = box[k].high - box[k].low;
    // Only dimensions whose box side reaches this fraction of the widest side are scanned for
    // their actual spread of values.
    const T threshold = max_span * Scalar<T>::SPAN_FACTOR;
    T best = Scalar<T>::INITIAL_BEST_SPREAD;
    std::uint32_t best_dim = 0;
    T best_min = 0, best_max = 0;
    for (std::size_t k = 0; k < d; ++k) {
        if (threshold > box[k].high - box[k].low) continue;
        T mn = at(range[0], k), mx = mn;
        for (std::size_t i = 1; i < n; ++i) {
            const T v = at(range[i], k);
            if (v < mn) mn = v;
            if (v > mx) mx = v;
        }
        // A strict comparison means that on equal spreads the lower dimension wins.
        if (mx - mn > best) {
            best = mx - mn;
            best_dim = static_cast<std::uint32_t>(k);
            best_min = mn;
            best_max = mx;
        }
    }
    // The cut is the box midpoint clamped into [best_min, best_max], so it always lies within the
    // spread of the points.
    const T mid = (box[best_dim].low + box[best_dim].high) * Scalar<T>::HALF;
    const T t = best_min > mid ? best_min : mid;
    const T value = best_max < t ? best_max : t;
    // Three-way partition: [0,lo) is below value, [lo,j) equals it, and (hi,n) is above; j stays
    // put after a move to the back so the row brought forward is still checked.
    long long lo = 0, j = 0, hi = static_cast<long long>(n) - 1;
    while (j <= hi) {
        const std::uint32_t p = range[j];
        const T h = at(p, best_dim);
        if (h < value) {
            std::swap(range[lo], range[j]);
            ++lo;
            ++j;
        } else if (h > value) {
            range[j] = range[hi];
            range[hi] = p;
            --hi;
        } else {
            ++j;
        }
    }
    // The index lies within the band of equal values and as close to n/2 as possible: for n=10 and
    // half=5, lo=3 with j=8 gives 5, lo=6 gives 6, and j=4 gives 4.
    const std::size_t half = n / 2, lim1 = lo, lim2 = j;
    return {lim1 > half ? lim1 : (lim2 < half ? lim2 : half), best_dim, value};
}

template <class T>
struct Tree {
    std::vector<std::uint32_t> vind;
    std::vector<Node<T>> nodes;
    std::vector<Interval<T>> box;
};

// The builder of the library, including its rule for one-sided splits: the
// range becomes a leaf.
template <class T>
Tree<T> build(const OwnedRows<T>& src, std::size_t leaf_max_size) {
    const std::size_t d = src.dim, n = src.n_rows();
    Tree<T> tree{init_vind(n), {}, std::vector<Interval<T>>(d, Interval<T>{0, 0})};
    if (n == 0) return tree;
    compute_bounding_box<T>(src, d, tree.box);
    // A combine entry uses only split_dim and node; a build entry uses box, start and end.
    struct Work {
        bool combine;
        std::vector<Interval<T>> box;
        std::size_t start, end;
        std::uint32_t split_dim, node;
    };
    struct Built {
        std::uint32_t node;
        std::vector<Interval<T>> box;
    };
    std::vector<Work> work{{false, tree.box, 0, n, 0, 0}};
    std::vector<Built> results;
    while (!work.empty()) {
        Work w = std::move(work.back());
        work.pop_back();
        // results ends with the left child then the right child, because the left range was pushed
        // last and so is built first.
        if (w.combine) {
            Built r = std::move(results.back());
            results.pop_back();
            Built& l = results.back();
            Node<T>& node = tree.nodes[w.node];
            node.left = l.node;
            node.right = r.node;
            // These record the gap between the children's tight boxes in the split dimension, not
            // the cut value.
            node.split_low = l.box[w.split_dim].high;
            node.split_high = r.box[w.split_dim].low;
            for (std::size_t i = 0; i < d; ++i) {
                if (r.box[i].low < l.box[i].low) l.box[i].low = r.box[i].low;
                if (l.box[i].high < r.box[i].high) l.box[i].high = r.box[i].high;
            }
            // The merged entry stands for the parent, so each combine leaves one entry fewer on
            // results.
            l.node = w.node;
            continue;
        }
        const std::size_t count = w.end - w.start;
        if (count > leaf_max_size) {
            const Split<T> s = middle_split(src, d, tree.vind.data() + w.start, count, w.box);
            // A split that puts every row on one side turns the range into a leaf, even when it
            // holds more than leaf_max_size rows.
            if (s.index != 0 && s.index != count) {
                const auto id = static_cast<std::uint32_t>(tree.nodes.size());
                tree.nodes.push_back({0, 0, s.dim, 0, 0});
                std::vector<Interval<T>> low = w.box;
                low[s.dim].high = s.value;
                w.box[s.dim].low = s.value;
                work.push_back({true, {}, 0, 0, s.dim, id});
                work.push_back({false, w.box, w.start + s.index, w.end, 0, 0});
                work.push_back({false, low, w.start, w.start + s.index, 0, 0});
                continue;
            }
        }
        const auto id = static_cast<std::uint32_t>(tree.nodes.size());
        tree.nodes.push_back({static_cast<std::uint32_t>(w.start), static_cast<std::uint32_t>(w.end),
                              LEAF_MARK, 0, 0});
        // A leaf's box is recomputed from its own rows, so every box passed upward is tight.
        std::vector<std::uint32_t> idx(tree.vind.begin() + w.start, tree.vind.begin() + w.end);
        compute_bounding_box_over_indices<T>(src, d, idx, w.box);
        results.push_back({id, std::move(w.box)});
    }
    // At this point only the root's entry remains, and it holds the tight box of all rows.
    tree.box = results.back().box;
    return tree;
}

}  // namespace quorbelin::reference
