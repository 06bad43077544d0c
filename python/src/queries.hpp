#pragma once
// The query methods both classes share: the argument checks, the worker
// modes, and the k-nearest and radius drivers that copy the queries, run one
// search per row with the interpreter lock released and wrap the results.
// The per-tree halves (QueryOps in tree_ops.hpp) are compiled a few tree
// types per file; the bodies here only check and dispatch, and the methods
// themselves are in shared_methods.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "convert.hpp"
#include "frame.hpp"
#include "pool.hpp"
#include "result_set.hpp"
#include "tree_ops.hpp"

namespace quorbelin::py {

inline constexpr const char* QUERY_PARAMETERS[] = {"x", "k", "r", "eps", "workers"};
inline constexpr const char* QUERY_RADIUS_PARAMETERS[] = {"x", "r", "sorted", "eps", "workers"};

/// Runs row(i) for every i in [0, m) in the worker mode `workers` selects
/// (validated by the caller: -1 or >= 1). Called with the interpreter lock
/// released; returns when every row is done, rethrowing a row's failure.
///   1   serial: the calling thread, rows in order, no pool at all;
///   -1  the process-wide pool (created even for m = 0; one row stays on the caller);
///   n   a new pool of min(n, available CPUs) threads for this call only.
template <class Row>
void run_rows(std::int64_t workers, std::size_t m, Row&& row) {
    if (workers == 1) {
        for (std::size_t i = 0; i < m; ++i) row(i);
        return;
    }
    if (workers == -1) {
        pool::Pool& global = pool::global();
        if (m <= 1) {
            for (std::size_t i = 0; i < m; ++i) row(i);
            return;
        }
        global.run([&] { pool::for_each_index(m, row); });
        return;
    }
    const std::size_t threads =
        std::min({static_cast<std::size_t>(workers), pool::available_cpus(), pool::MAX_THREADS});
    pool::Pool local(threads, "thread pool build");
    local.run([&] { pool::for_each_index(m, row); });
}

/// ValueError "workers must be -1 or >= 1 (got {})" unless workers is -1 or >= 1.
void check_workers(std::int64_t workers);

/// ValueError "{what} has dim {cols}, tree has dim {dim}" unless they agree.
void check_row_length(const char* what, std::uint64_t cols, std::size_t dim);

/// Internal failure "capacity overflow" when m * k slots of `element_size`
/// bytes cannot be represented.
void check_slot_bytes(std::uint64_t m, std::uint64_t k, std::size_t element_size);

/// The k-nearest driver of both classes: copies `array` into rows of element
/// type T (its row length must be `dim`), fills m * k slots with
/// (min(fill_count, 2^32 - 1), +inf), runs `search(row, index slots, distance
/// slots)` per row in the worker mode with the lock released, and returns
/// (dists, idxs) shaped (k,) for one-dimensional input, else (m, k).
template <class T, class Search>
PyObject* knn_rows(PyObject* array, std::size_t dim, std::size_t fill_count, std::uint64_t k,
                   std::int64_t workers, bool one_dim, Search&& search) {
    const convert::Rows2d<T> rows = convert::as_rows_2d<T>(array);
    check_row_length("x", rows.cols, dim);
    const std::size_t m = rows.rows;
    const std::size_t d = rows.cols;
    check_slot_bytes(m, k, sizeof(T));
    const auto fill = static_cast<std::uint32_t>(std::min<std::size_t>(fill_count, 0xFFFFFFFFu));
    std::vector<std::uint32_t> indices;
    std::vector<T> dists;
    try {
        indices.assign(m * k, fill);
        dists.assign(m * k, std::numeric_limits<T>::infinity());
    } catch (const std::bad_alloc&) {
        // k is the caller's to choose: say what it asked for.
        raise(PyExc_MemoryError, "cannot allocate " + std::to_string(m * k) + " result slots (" +
                                     std::to_string(m * k * (sizeof(std::uint32_t) + sizeof(T))) +
                                     " bytes)");
    }
    without_lock([&] {
        run_rows(workers, m, [&](std::size_t i) {
            search(std::span<const T>(rows.data.data() + i * d, d),
                   std::span<std::uint32_t>(indices.data() + i * k, k),
                   std::span<T>(dists.data() + i * k, k));
        });
    });
    Ref idx_array = convert::into_pyarray(std::move(indices));
    Ref dist_array = convert::into_pyarray(std::move(dists));
    if (!one_dim) {
        idx_array = convert::reshape_2d(idx_array.get(), m, k);
        dist_array = convert::reshape_2d(dist_array.get(), m, k);
    }
    return own(PyTuple_Pack(2, dist_array.get(), idx_array.get())).release();
}

/// The radius driver of both classes: `search(row, found)` replaces the
/// contents of `found` with the row's hits. Returns (idxs list, dists list),
/// one pair of arrays per row.
template <class T, class Search>
PyObject* radius_rows(PyObject* array, std::size_t dim, std::int64_t workers, Search&& search) {
    using Item = ResultItem<std::uint32_t, T>;
    struct RowHits {
        std::vector<std::uint32_t> indices;
        std::vector<T> dists;
    };
    const convert::Rows2d<T> rows = convert::as_rows_2d<T>(array);
    check_row_length("x", rows.cols, dim);
    const std::size_t m = rows.rows;
    const std::size_t d = rows.cols;
    std::vector<RowHits> hits(m);
    without_lock([&] {
        run_rows(workers, m, [&](std::size_t i) {
            // Hits are collected in a vector each thread reuses from row to row
            // (growing one per row costs a quarter of the run) and split on the
            // worker, so the caller only wraps finished buffers. A thread keeps
            // at most a small one between calls.
            thread_local std::vector<Item> found;
            search(std::span<const T>(rows.data.data() + i * d, d), found);
            RowHits& out = hits[i];
            out.indices.reserve(found.size());
            out.dists.reserve(found.size());
            for (const Item& it : found) {
                out.indices.push_back(it.index);
                out.dists.push_back(it.dist);
            }
            constexpr std::size_t KEEP_ITEMS = 4096;
            if (found.capacity() > KEEP_ITEMS) std::vector<Item>().swap(found);
        });
    });
    Ref idx_list = own(PyList_New(0));
    Ref dist_list = own(PyList_New(0));
    for (RowHits& row : hits) {
        Ref idx_array = convert::into_pyarray(std::move(row.indices));
        Ref dist_array = convert::into_pyarray(std::move(row.dists));
        check_status(PyList_Append(idx_list.get(), idx_array.get()));
        check_status(PyList_Append(dist_list.get(), dist_array.get()));
    }
    return own(PyTuple_Pack(2, idx_list.get(), dist_list.get())).release();
}

/// The body of `query` for both classes, after binding and scalar conversion:
/// the k and workers checks, then the k-nearest driver on the tree or forest
/// the variant holds.
template <class Variant>
PyObject* query_tree(const Variant& held, PyObject* x, std::uint64_t k,
                       std::optional<double> r, double eps, std::int64_t workers) {
    if (k == 0) raise(PyExc_ValueError, "k must be >= 1");
    check_workers(workers);
    Ref array = convert::to_ndarray(x);
    const bool one_dim = convert::ndim(array.get()) == 1;
    const auto eps32 = static_cast<float>(eps);  // eps is carried as a 32-bit float
    return std::visit(
        [&]<class Tree>(const Tree& tree) {
            return QueryOps<Tree>::knn(tree, array.get(), k, r, eps32, workers, one_dim);
        },
        held);
}

/// The body of `query_radius` for both classes: the workers check, then the
/// radius driver.
template <class Variant>
PyObject* query_radius_tree(const Variant& held, PyObject* x, double r, bool sorted,
                              double eps, std::int64_t workers) {
    check_workers(workers);
    Ref array = convert::to_ndarray(x);
    const auto eps32 = static_cast<float>(eps);
    return std::visit(
        [&]<class Tree>(const Tree& tree) {
            return QueryOps<Tree>::radius(tree, array.get(), r, sorted, eps32, workers);
        },
        held);
}

}  // namespace quorbelin::py
