#pragma once
// One static kd-tree and its builder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "box_search.hpp"
#include "build.hpp"
#include "build_parallel.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "loaded_points.hpp"
#include "node.hpp"
#include "pool.hpp"
#include "result_set.hpp"
#include "search.hpp"

namespace quorbelin {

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

    /// The point values in the order they were given (a copy).
    std::vector<T> points_in_input_order() const {
        if (!leaf_order) return {source.data.begin(), source.data.end()};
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

    /// The box whose Z-order sets the order of a batch's searches (query_order.hpp).
    std::span<const Interval<T>> ordering_box() const {
        return std::span<const Interval<T>>(root_bbox.data(), root_bbox.size());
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
///
/// The points come either as owned rows given to the constructor, or from
/// `load`, which reads borrowed rows once (the Python binding calls it while
/// the caller's array cannot change) so that `build` can run without them.
template <class T, class D>
class KdTreeBuilder {
public:
    /// Dynamic dimension: `dim` must equal the row length of `source`.
    KdTreeBuilder(OwnedRows<T> source, D dim) : source_(std::move(source)), dim_(dim) {}
    /// Fixed dimension.
    explicit KdTreeBuilder(OwnedRows<T> source)
        requires is_const_dim<D>::value
        : source_(std::move(source)) {}
    /// Points to come from `load`.
    explicit KdTreeBuilder(D dim) : dim_(dim) {}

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

    /// Reads the first `dim` values of every row of `points` into the
    /// builder's working copy, the one copy of the points the tree keeps;
    /// `points` is not read afterwards. Set the leaf size first: a point count
    /// the tree could not index is refused before anything is allocated.
    KdTreeBuilder& load(const RowsView<T>& points);

    /// Builds the tree, moving the points into it (stored in leaf order).
    template <class M>
    KdTree<T, D, M> build() {
        Parts parts = build_parts();
        return KdTree<T, D, M>{std::move(parts.source), std::move(parts.vind),
                               std::move(parts.nodes),  std::move(parts.root_bbox),
                               dim_,                    leaf_max_size_,
                               parts.size,              parts.leaf_order,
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
        std::size_t size;
        bool leaf_order;
        bool nan_free;
    };

    /// `build` up to the metric; consumes the points.
    Parts build_parts();

    /// Runs f(false) on the calling thread for a sequential build, else
    /// f(true) inside the pool the build mode names. The pool is entered once
    /// for the whole step (normally by the calling thread), instead of once
    /// per parallel loop from outside it.
    template <class F>
    void in_build_pool(F&& f) const {
        using Kind = BuildParallelism::Kind;
        if (parallelism_.kind == Kind::Sequential) {
            f(false);
        } else if (parallelism_.kind == Kind::GlobalPool) {
            pool::global().run([&] { f(true); });
        } else {
            pool::Pool dedicated(std::min<std::size_t>(parallelism_.threads, pool::MAX_THREADS));
            dedicated.run([&] { f(true); });
        }
    }

    OwnedRows<T> source_;
    std::optional<detail::LoadedPoints<T, D>> loaded_;
    BuildParallelism parallelism_{};
    [[no_unique_address]] D dim_{};
    std::size_t leaf_max_size_ = 10;
};

/// A parallel build of at least this many points gives the memory its workers
/// freed back to the system.
inline constexpr std::size_t RELEASE_AFTER_POINTS = std::size_t{1} << 18;

namespace detail {

/// Builds the tree over the working copy of `points` with the dimension kind
/// E the builders use for it, sequentially or in the current pool, and turns
/// the copy into the rows in leaf order. Returns the nodes; `bbox` is the
/// root box on entry and the tight box on return (the same values).
template <class T, class D, class E>
std::vector<Node<T>> build_loaded(LoadedPoints<T, D>& points, E dim, std::size_t leaf_max_size,
                                  bool parallel, Interval<T>* bbox) {
    const std::size_t n = points.n;
    const std::size_t d = dim.dim();
    std::span<std::uint32_t> vind(points.vind);
    const auto for_each_chunk = [parallel](std::size_t count, const auto& body) {
        if (parallel && count > 1)
            pool::for_each_index(count, body);
        else
            for (std::size_t c = 0; c < count; ++c) body(c);
    };
    std::vector<Node<T>> nodes;
    const auto records = [&]<std::size_t W>() {
        const RecordRange<T, W> range{records_in<T, W>(points.storage), points.nan_free};
        Extremes<T, W> extremes;
        std::copy_n(points.mn.begin(), W, extremes.mn);
        std::copy_n(points.mx.begin(), W, extremes.mx);
        const Extremes<T, W>* known = points.nan_free ? &extremes : nullptr;
        const auto to_rows = [&] {
            records_to_rows_in_place<T, W>(points.storage, n, d, for_each_chunk);
        };
        if (parallel) {
            nodes = build_filled_range_parallel(range, vind, dim, leaf_max_size, bbox, known, to_rows);
        } else {
            build_subtree(range, n, dim, leaf_max_size, 0, nodes, bbox, known);
            range.store_indices(vind.data(), n);
            to_rows();
        }
    };
    const auto rows = [&] {
        const RowRange<T> range{points.storage.data(), d, vind.data(), points.nan_free};
        // Without NaN the root box is the rows' extremes (see `load_points`),
        // which spares the root its scan.
        RowExtremes<T> extremes;
        if (points.nan_free) {
            extremes.values.resize(2 * d);
            for (std::size_t k = 0; k < d; ++k) {
                extremes.values[k] = bbox[k].low;
                extremes.values[d + k] = bbox[k].high;
            }
        }
        const RowExtremes<T>* known = points.nan_free ? &extremes : nullptr;
        if (parallel)
            nodes = build_filled_range_parallel(range, vind, dim, leaf_max_size, bbox, known, [] {});
        else
            build_subtree(range, n, dim, leaf_max_size, 0, nodes, bbox, known);
    };
    dispatch_record_width(dim, records, rows);
    return nodes;
}

}  // namespace detail

template <class T, class D>
KdTreeBuilder<T, D>& KdTreeBuilder<T, D>::load(const RowsView<T>& points) {
    const std::size_t n = points.n_rows();
    const std::size_t d = dim_.dim();
    // Both limits are refused before anything is allocated.
    if (n > 0xFFFFFFFFu) init_vind(n);
    check_node_count(n, leaf_max_size_);
    if (d > points.dim)
        panic_assert_eq("the tree dimension cannot exceed the row length", std::to_string(d),
                        std::to_string(points.dim));
    loaded_.reset();
    // The copy is the one read of the caller's points, so it runs before the
    // caller lets go of them; on the build's pool when it spans several runs.
    if (n >= 4 * detail::LOAD_CHUNK) {
        in_build_pool([&](bool parallel) {
            loaded_ = detail::load_points(points, dim_, [parallel](std::size_t count, const auto& body) {
                if (parallel)
                    pool::for_each_index(count, body);
                else
                    for (std::size_t c = 0; c < count; ++c) body(c);
            });
        });
    } else {
        loaded_ = detail::load_points(points, dim_, detail::RunsInOrder{});
    }
    return *this;
}

template <class T, class D>
typename KdTreeBuilder<T, D>::Parts KdTreeBuilder<T, D>::build_parts() {
    using Kind = BuildParallelism::Kind;
    const std::size_t d = dim_.dim();
    if (!loaded_) {
        // Owned rows are read into the working copy like borrowed ones, then
        // let go before the build, so that the points are held once.
        load(RowsView<T>{source_.data.data(), source_.n_rows(), source_.dim});
        PointStorage<T>().swap(source_.data);
    }
    detail::LoadedPoints<T, D> points = std::move(*loaded_);
    loaded_.reset();
    Parts tree{OwnedRows<T>::make({}, d), {}, {}, std::move(points.root_bbox), points.n, false,
               points.nan_free};
    if (points.n == 0) return tree;

    const auto run = [&](bool parallel) {
        const auto build = [&](auto dim) {
            tree.nodes = detail::build_loaded(points, dim, leaf_max_size_, parallel,
                                              tree.root_bbox.data());
        };
        if constexpr (std::is_same_v<D, DynDim>) {
            // The dimension kind only sets loop bounds: a small dynamic dimension
            // builds the same tree with the bounds known at compile time.
            with_const_dim(d, [&]<std::size_t N>() { build(ConstDim<N>{}); }, [&] { build(dim_); });
        } else {
            build(dim_);
        }
    };
    in_build_pool(run);
    // The workers freed their pieces of the node array; a small build's
    // scraps are not worth the walk over the heap.
    if (parallelism_.kind != Kind::Sequential && points.n >= RELEASE_AFTER_POINTS)
        pool::release_free_memory();
    tree.vind = std::move(points.vind);
    tree.source.data = std::move(points.storage);
    tree.leaf_order = true;
    return tree;
}

/// The metric-free part of the static tree's build for one element type and
/// dimension kind; `EXTERN` as in `QUORBELIN_BUILD_TEMPLATES`.
#define QUORBELIN_TREE_BUILDER_TEMPLATES(EXTERN, T, D) \
    EXTERN template typename KdTreeBuilder<T, D>::Parts KdTreeBuilder<T, D>::build_parts();

QUORBELIN_FOR_EACH_BUILD_KIND(QUORBELIN_TREE_BUILDER_TEMPLATES, extern)

}  // namespace quorbelin
