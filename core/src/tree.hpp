#pragma once
// One static kd-tree and its builder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "box_search.hpp"
#include "build.hpp"
#include "build_parallel.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "node.hpp"
#include "pool.hpp"
#include "result_set.hpp"
#include "search.hpp"

namespace quorbelin {

namespace detail {

/// The rows of `source` copied in `vind` order: row i of the result is row
/// vind[i] of `source`. With `parallel`, the copy runs in the current pool.
template <class T>
std::vector<T> rows_in_vind_order(const OwnedRows<T>& source, std::span<const std::uint32_t> vind,
                                  bool parallel) {
    const std::size_t stride = source.dim;
    std::vector<T> ordered(source.data.size());
    const auto copy_rows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            std::copy_n(source.data.data() + std::size_t(vind[i]) * stride, stride,
                        ordered.data() + i * stride);
    };
    constexpr std::size_t CHUNK = 16384;
    const std::size_t chunks = (vind.size() + CHUNK - 1) / CHUNK;
    if (parallel && chunks > 1)
        pool::for_each_index(chunks, [&](std::size_t c) {
            copy_rows(c * CHUNK, std::min(vind.size(), (c + 1) * CHUNK));
        });
    else
        copy_rows(0, vind.size());
    return ordered;
}

}  // namespace detail

/// One static tree, built once and never changed. Generic over the element
/// type, the dimension kind and the metric (which carries no data).
/// An empty tree has no `vind` entries, no nodes, a root box of [0, 0]
/// intervals and size 0.
template <class T, class D, class M>
struct KdTree {
    /// The points. As built, row i holds point vind[i] (`leaf_order`), so that
    /// a leaf's points lie side by side; `points_in_input_order` gives them
    /// back in the order they were given.
    OwnedRows<T> source;
    /// The vector of indices: a permutation of 0..size-1 giving the point at
    /// each position of the leaf order; each leaf owns a contiguous range of it.
    std::vector<std::uint32_t> vind;
    /// Pre-order node array, root at 0.
    std::vector<Node<T>> nodes;
    /// Tight box of all points.
    BoundingBox<T, D> root_bbox;
    /// The dimension; takes no space for `ConstDim`.
    [[no_unique_address]] D dim;
    /// Largest number of points in a leaf, at least 1 (`leaf_size` in Python).
    std::size_t leaf_max_size = 10;
    /// Number of points, which is also the index an unfilled k-nearest slot
    /// reports (`n` in Python). A forest's counterpart is `n_total`.
    std::size_t size = 0;
    /// Whether the rows of `source` are stored in `vind` order.
    bool leaf_order = false;
    /// No coordinate is NaN, so the boxes bound every point (see TreeView).
    bool nan_free = true;

    /// The read-only view the searches work on.
    TreeView<T, D> view() const {
        return TreeView<T, D>{source, nodes, vind,
                              std::span<const Interval<T>>(root_bbox.data(), root_bbox.size()),
                              dim, leaf_order, nan_free};
    }

    /// Rearranges the rows into `vind` order. The values are unchanged, so every
    /// distance and every result stays the same; only the memory layout differs:
    /// a leaf scan streams through one block instead of jumping through `vind`.
    /// With `parallel`, the copy runs in the current pool.
    void store_in_leaf_order(bool parallel) {
        if (leaf_order) return;
        source.data = detail::rows_in_vind_order(source, vind, parallel);
        leaf_order = true;
    }

    /// The point values in the order they were given (a copy).
    std::vector<T> points_in_input_order() const {
        if (!leaf_order) return source.data;
        const std::size_t stride = source.dim;
        std::vector<T> out(source.data.size());
        for (std::size_t i = 0; i < vind.size(); ++i)
            std::copy_n(source.data.data() + i * stride, stride,
                        out.data() + std::size_t(vind[i]) * stride);
        return out;
    }

    /// Element type of the points.
    using value_type = T;

    /// Number of coordinates per point.
    std::size_t dimension() const { return dim.dim(); }

    /// The k = out_dists.size() nearest points to `query`, nearest first, written
    /// into the slots; slots past the last hit keep the caller's fill values.
    void knn_search(std::span<const T> query, std::span<std::uint32_t> out_indices,
                    std::span<T> out_dists, float eps) const {
        knn_into_slots(out_indices, out_dists, [&](auto& rs) { search(rs, query, eps); });
    }

    /// As `knn_search`, keeping only points strictly closer than `radius`.
    void rknn_search(std::span<const T> query, std::span<std::uint32_t> out_indices,
                     std::span<T> out_dists, T radius, float eps) const {
        rknn_into_slots(out_indices, out_dists, radius,
                        [&](auto& rs) { search(rs, query, eps); });
    }

    /// Every point strictly closer than `radius`, replacing the contents of `out`:
    /// in traversal order, or by ascending distance (stable) when `sorted`.
    void radius_search_with(std::span<const T> query,
                            std::vector<ResultItem<std::uint32_t, T>>& out, bool sorted,
                            T radius, float eps) const {
        out.clear();
        RadiusResultSet<T> rs(out, radius);
        search(rs, query, eps);
        if (sorted) rs.sort();
    }

    /// Runs one query into the result set `rs`; a static tree hides no point.
    template <class RS>
    void search(RS& rs, std::span<const T> query, float eps) const {
        search_from_root<M>(view(), rs, AcceptAll{}, query, eps);
    }

    /// Indices of the points inside the inclusive box, high side first at every node.
    std::vector<std::uint32_t> find_within_box(std::span<const Interval<T>> bounds) const {
        return quorbelin::find_within_box(view(), bounds);
    }
};

/// How a static tree is built. Every mode yields the same tree, bit for bit.
struct BuildParallelism {
    enum class Kind : std::uint32_t {
        /// Everything on the calling thread.
        Sequential = 0,
        /// Forks run on the process-wide pool.
        GlobalPool = 1,
        /// A pool of min(threads, 65535) threads made for this build and released after it.
        DedicatedPool = 2,
    };
    Kind kind = Kind::Sequential;
    /// Thread count of `DedicatedPool` (0: the available CPUs); unused otherwise.
    std::uint32_t threads = 0;

    static constexpr BuildParallelism sequential() { return {Kind::Sequential, 0}; }
    static constexpr BuildParallelism global_pool() { return {Kind::GlobalPool, 0}; }
    static constexpr BuildParallelism dedicated_pool(std::uint32_t threads) {
        return {Kind::DedicatedPool, threads};
    }
};

/// Configures and builds one static tree; consumed by `build`.
template <class T, class D>
class KdTreeBuilder {
public:
    /// Dynamic dimension: `dim` must equal the row length of `source`.
    KdTreeBuilder(OwnedRows<T> source, D dim) : source_(std::move(source)), dim_(dim) {}
    /// Fixed dimension.
    explicit KdTreeBuilder(OwnedRows<T> source)
        requires is_const_dim<D>::value
        : source_(std::move(source)) {}

    /// Largest number of points in a leaf (default 10; `leaf_size` in Python);
    /// 0 is an internal failure.
    KdTreeBuilder& leaf_max_size(std::size_t n) {
        if (n == 0) panic("leaf_max_size: n must be > 0");
        leaf_max_size_ = n;
        return *this;
    }

    /// Build mode (default sequential).
    KdTreeBuilder& parallelism(BuildParallelism mode) {
        parallelism_ = mode;
        return *this;
    }

    /// Builds the tree, moving the points into it (stored in leaf order).
    template <class M>
    KdTree<T, D, M> build() {
        const std::size_t n = source_.n_rows();
        Parts parts = build_parts();
        return KdTree<T, D, M>{std::move(parts.source), std::move(parts.vind),
                               std::move(parts.nodes),  std::move(parts.root_bbox),
                               dim_,                    leaf_max_size_,
                               n,                       parts.leaf_order,
                               parts.nan_free};
    }

private:
    /// Everything `build` yields but the metric, which carries no data: it is
    /// compiled once per element type and dimension kind (tree.cpp), whatever
    /// the metric.
    struct Parts {
        OwnedRows<T> source;
        std::vector<std::uint32_t> vind;
        std::vector<Node<T>> nodes;
        BoundingBox<T, D> root_bbox;
        bool leaf_order;
        bool nan_free;
    };

    /// `build` up to the metric; consumes the points.
    Parts build_parts();

    OwnedRows<T> source_;
    BuildParallelism parallelism_{};
    [[no_unique_address]] D dim_{};
    std::size_t leaf_max_size_ = 10;
};

template <class T, class D>
typename KdTreeBuilder<T, D>::Parts KdTreeBuilder<T, D>::build_parts() {
    using Kind = BuildParallelism::Kind;
    const std::size_t n = source_.n_rows();
    const std::size_t d = dim_.dim();
    // Both limits are refused while the builder still holds the points, before
    // any pool exists.
    if (n > 0xFFFFFFFFu) init_vind(n);
    check_node_count(n, leaf_max_size_);
    Parts tree{std::move(source_), {}, {}, make_zero_box<T>(dim_), false, true};
    if (n == 0) return tree;

    // The builder's private copy of the rows ends in leaf order and replaces
    // the points; a gather is needed only when the rows are wider than the tree.
    std::vector<T>* const leaf_rows = tree.source.dim == d ? &tree.source.data : nullptr;
    const auto finish = [&](bool parallel) {
        if (!leaf_rows) tree.source.data = detail::rows_in_vind_order(tree.source, tree.vind, parallel);
        tree.leaf_order = true;
        tree.nan_free = free_of_nan<T>(tree.source.data);
    };
    if (parallelism_.kind == Kind::Sequential) {
        tree.vind = init_vind(n);
        compute_bounding_box<T>(tree.source, d, tree.root_bbox);
        SubtreeBuilder<T, D>{tree.source, tree.vind, tree.nodes, dim_, leaf_max_size_, 0, leaf_rows}
            .build(tree.root_bbox);
        finish(false);
        return tree;
    }

    const auto run = [&] {
        // The identity permutation costs mostly page faults: let it overlap the box.
        pool::join([&] { detail::compute_bounding_box_parallel<T>(tree.source, d, tree.root_bbox); },
                   [&] { tree.vind = init_vind(n); });
        tree.nodes = build_subtree_parallel(tree.source, dim_, leaf_max_size_, 0,
                                            std::span<std::uint32_t>(tree.vind),
                                            std::span<Interval<T>>(tree.root_bbox),
                                            parallel_depth_budget(n), leaf_rows);
        finish(true);
    };
    if (parallelism_.kind == Kind::GlobalPool) {
        // Entered once for the whole build (normally by the calling thread),
        // instead of once per parallel step from outside the pool.
        pool::global().run(run);
    } else {
        pool::Pool dedicated(std::min<std::size_t>(parallelism_.threads, pool::MAX_THREADS));
        dedicated.run(run);
    }
    return tree;
}

/// The metric-free part of the static tree's build for one element type and
/// dimension kind; `EXTERN` as in `QUORBELIN_BUILD_TEMPLATES`.
#define QUORBELIN_TREE_BUILDER_TEMPLATES(EXTERN, T, D) \
    EXTERN template typename KdTreeBuilder<T, D>::Parts KdTreeBuilder<T, D>::build_parts();

QUORBELIN_FOR_EACH_BUILD_KIND(QUORBELIN_TREE_BUILDER_TEMPLATES, extern)

}  // namespace quorbelin
