/*
 * Defines the per-tree operations declared in tree_ops.hpp. The k-nearest and radius drivers hand
 * one per-row lambda to knn_rows or radius_rows, and the overloads of unfilled_index and
 * radius_search, picked by the tree's type, are the only places a static tree and a forest differ.
 * build loads the rows into the builder with the lock held and runs the build without it.
 * query_box and add_points convert their arrays and check row lengths before they search or change
 * anything.
 */
#pragma once
// The definitions behind tree_ops.hpp. Include only from the instances_*.cpp
// files, which instantiate them explicitly; anywhere else they would be
// compiled again for every tree type.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "dynamic.hpp"
#include "dynamic_tree.hpp"
#include "queries.hpp"
#include "result_set.hpp"
#include "scalar.hpp"
#include "tree.hpp"
#include "tree_ops.hpp"

namespace quorbelin::py {

// Where a static tree and a forest differ under the shared query drivers.

/// What an unfilled k-nearest slot reports: the number of points.
template <class T, class D, class M>
std::size_t unfilled_index(const KdTree<T, D, M>& tree) {
    // With 3 points and k = 5, the last two slots report index 3, which is one past every valid
    // index.
    return tree.size;
}

/// Removed rows still count: an unfilled slot reports every row ever added.
template <class T, class D, class M>
std::size_t unfilled_index(const DynamicKdTree<T, D, M>& forest) {
    // After 10 rows were added and 2 removed, unfilled slots still report 10, which stays outside
    // every index add_points has handed out.
    return forest.n_total();
}

/// Replaces the contents of `found` with the points strictly closer than `radius`.
template <class T, class D, class M>
void radius_search(const KdTree<T, D, M>& tree, std::span<const T> query,
                   std::vector<ResultItem<std::uint32_t, T>>& found, bool sorted, T radius,
                   float eps) {
    // The static tree's own method fills `found` directly.
    tree.radius_search_with(query, found, sorted, radius, eps);
}

template <class T, class D, class M>
void radius_search(const DynamicKdTree<T, D, M>& forest, std::span<const T> query,
                   std::vector<ResultItem<std::uint32_t, T>>& found, bool sorted, T radius,
                   float eps) {
    // Cleared first, so that this overload, like the KdTree one, leaves only this query's results
    // in `found`.
    found.clear();
    RadiusResultSet<T> rs(found, radius);
    forest.find_neighbors(rs, query, sorted, eps);
}

template <class Tree>
PyObject* QueryOps<Tree>::knn(const Tree& tree, PyObject* array, std::uint64_t k,
                              std::optional<double> r, float eps, std::int64_t workers,
                              bool one_dim) {
    using T = ElementOf<Tree>;
    // Converted once, outside the per-row lambda; without `r` the 0 is never read, because the
    // lambda then calls knn_search.
    const T radius = r ? Scalar<T>::from_f64(*r) : T(0);
    return knn_rows<T>(tree, array, unfilled_index(tree), k, workers, one_dim,
                       [&](std::span<const T> q, std::span<std::uint32_t> out_i,
                           std::span<T> out_d) {
                           // Each row's search writes into that row's slices out_i and out_d.
                           if (r)
                               tree.rknn_search(q, out_i, out_d, radius, eps);
                           else
                               tree.knn_search(q, out_i, out_d, eps);
                       });
}

template <class Tree>
PyObject* QueryOps<Tree>::radius(const Tree& tree, PyObject* array, double r, bool sorted,
                                 float eps, std::int64_t workers) {
    using T = ElementOf<Tree>;
    // Converted to the tree's element type once, before any row is searched.
    const T radius = Scalar<T>::from_f64(r);
    return radius_rows<T>(tree, array, workers,
                          [&](std::span<const T> q, std::vector<ResultItem<std::uint32_t, T>>& found) {
                              radius_search(tree, q, found, sorted, radius, eps);
                          });
}

template <class Tree>
Tree StaticTreeOps<Tree>::build(convert::Points2d<ElementOf<Tree>>& points, std::size_t leaf_size,
                                BuildParallelism mode) {
    using T = ElementOf<Tree>;
    using D = typename TreeParams<Tree>::Dimension;
    const std::size_t dim = points.cols;
    KdTreeBuilder<T, D> builder = [&] {
        // A fixed-dimension tree takes its dimension from its type; only DynDim carries the column
        // count at run time.
        if constexpr (is_const_dim<D>::value)
            return KdTreeBuilder<T, D>(D{});
        else
            return KdTreeBuilder<T, D>(DynDim{dim});
    }();
    builder.leaf_max_size(leaf_size);
    builder.parallelism(mode);
    builder.load(RowsView<T>{points.data(), points.rows, dim});
    // release comes after load, because the view given to load points into the storage of
    // `points`.
    points.release();
    // The metric is chosen here, from the tree type, and the build itself runs without the lock.
    return without_lock([&] { return builder.template build<MetricOf<Tree>>(); });
}

template <class Tree>
PyObject* StaticTreeOps<Tree>::query_box(const Tree& tree, PyObject* lo_array,
                                         PyObject* hi_array) {
    using T = ElementOf<Tree>;
    const convert::Rows2d<T> lo = convert::as_rows_2d<T>(lo_array);
    const convert::Rows2d<T> hi = convert::as_rows_2d<T>(hi_array);
    // Both bounds are checked against the tree's dimension before any search runs.
    check_row_length("lo", lo.cols, tree.dimension());
    check_row_length("hi", hi.cols, tree.dimension());
    // The min keeps the loop inside both arrays; lo = [0, 0] and hi = [1, 2] give the box [0,1] x
    // [0,2].
    std::vector<Interval<T>> bounds(std::min(lo.data.size(), hi.data.size()));
    for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = {lo.data[i], hi.data[i]};
    // The tree is only read, so the search runs without the lock.
    std::vector<std::uint32_t> found = without_lock([&] { return tree.find_within_box(bounds); });
    return convert::into_pyarray(std::move(found)).release();
}

template <class Tree>
Tree ForestOps<Tree>::make(std::size_t dim, std::size_t leaf_size,
                           std::optional<std::uint64_t> capacity) {
    using D = typename TreeParams<Tree>::Dimension;
    D kind{};
    // Only DynDim receives the runtime dimension; a fixed kind keeps its default value.
    if constexpr (!is_const_dim<D>::value) kind = DynDim{dim};
    DynamicKdTreeBuilder<ElementOf<Tree>, D> builder(dim, kind);
    builder.leaf_max_size(leaf_size);
    // Without a capacity the builder keeps its own limit.
    if (capacity) builder.maximum_point_count(*capacity);
    try {
        return builder.template build<MetricOf<Tree>>();
    } catch (const std::bad_alloc&) {
        // The capacity is the caller's to choose, and its rows are reserved here.
        if (!capacity) throw;
        // The error gets the capacity, the dimension and the element size, from which the size
        // that was requested follows.
        raise_capacity_not_allocated(*capacity, dim, sizeof(ElementOf<Tree>));
    }
}

template <class Tree>
PyObject* ForestOps<Tree>::add_points(Tree& forest, PyObject* array,
                                      std::optional<std::uint64_t> capacity) {
    using T = ElementOf<Tree>;
    const convert::Rows2d<T> rows = convert::as_rows_2d<T>(array);
    check_row_length("points", rows.cols, forest.dimension());
    // Indices continue from n_total: a forest that has had 10 rows added, given 4 more, returns
    // (10, 14).
    const std::size_t start = forest.n_total();
    const std::size_t m = rows.rows;
    // Rejects the batch before anything is appended.
    check_forest_room(start, m, capacity);
    // The result is made first, so that nothing can fail once the forest has changed.
    Ref a = own(PyLong_FromSize_t(start));
    Ref b = own(PyLong_FromSize_t(start + m));
    Ref result = own(PyTuple_Pack(2, a.get(), b.get()));
    try {
        forest.append(rows.data);
    } catch (const std::bad_alloc&) {
        // An allocation failure on append becomes a Python error about the m rows, and `result` is
        // then freed rather than returned.
        raise_append_not_allocated(m);
    }
    return result.release();
}

}  // namespace quorbelin::py
