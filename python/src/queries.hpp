#pragma once
// The query methods both classes share: the argument checks, the worker
// modes, and the k-nearest and radius drivers that copy the queries, run one
// search per row with the interpreter lock released and wrap the results.
// The per-tree halves (QueryOps in tree_ops.hpp) are compiled a few tree
// types per file; the bodies here only check and dispatch, and the methods
// themselves are in shared_methods.hpp.

#include <algorithm>
#include <array>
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
#include "full_pass.hpp"
#include "pool.hpp"
#include "query_order.hpp"
#include "result_set.hpp"
#include "tree_ops.hpp"

namespace quorbelin::py {

inline constexpr const char* QUERY_PARAMETERS[] = {"x", "k", "r", "eps", "workers"};
inline constexpr const char* QUERY_RADIUS_PARAMETERS[] = {"x", "r", "sorted", "eps", "workers"};

/// Calls body(for_each, threads) in the worker mode `workers` selects
/// (validated by the caller: -1 or >= 1), where for_each(n, f) calls f(i) for
/// every i in [0, n) and returns when all are done, rethrowing a failure, on
/// up to `threads` threads. Called with the interpreter lock released; m is the
/// number of rows the body will run.
///   1   serial: the calling thread, in order, no pool at all;
///   -1  the process-wide pool (created even for m = 0; one row stays on the caller);
///   n   a new pool of min(n, available CPUs) threads for this call only.
template <class Body>
void in_worker_mode(std::int64_t workers, std::size_t m, Body&& body) {
    const auto serial = [](std::size_t n, auto&& f) {
        for (std::size_t i = 0; i < n; ++i) f(i);
    };
    const auto pooled = [](std::size_t n, auto&& f) { pool::for_each_index(n, f); };
    if (workers == 1) {
        body(serial, std::size_t{1});
        return;
    }
    if (workers == -1) {
        pool::Pool& global = pool::global();
        if (m <= 1) {
            body(serial, std::size_t{1});
            return;
        }
        global.run([&] { body(pooled, global.threads()); });
        return;
    }
    const std::size_t threads =
        std::min({static_cast<std::size_t>(workers), pool::available_cpus(), pool::MAX_THREADS});
    pool::Pool local(threads, "thread pool build");
    local.run([&] { body(pooled, threads); });
}

/// The order in which to search m rows of d values (query_order.hpp), in
/// Z-order over `tree`'s box; empty for the rows' own order, which small
/// batches keep and which stands in when the keys cannot be allocated (the
/// results are the same).
template <class T, class Tree, class ForEach>
std::vector<std::uint32_t> search_order(const Tree& tree, const T* data, std::size_t m,
                                        std::size_t d, ForEach& for_each) {
    if (m < QUERY_ORDER_MIN_ROWS || m > std::numeric_limits<std::uint32_t>::max()) return {};
    const ZOrder<T> z(tree.ordering_box(), d, m);
    if (z.key_bits() == 0) return {};
    try {
        std::vector<std::uint32_t> keys(m);
        for_each(m, [&](std::size_t i) { keys[i] = z.key(data + i * d); });
        return order_by_key(keys, z.key_bits());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

/// Rows a thread searches as one group at most (`SharedPassScope`).
inline constexpr std::size_t SEARCH_GROUP_ROWS = 8;

/// Runs row(i) for every i in [0, m) in the worker mode `workers` selects,
/// in Z-order over `tree`'s box (the rows hold d values each, from `data`).
/// Each row's search depends on that row alone, so the order changes no result.
/// A thread takes consecutive rows of that order in groups, announced to the
/// searches so that a full pass over the tree's rows serves the whole group;
/// groups are small enough that every thread gets several.
template <class T, class Tree, class Row>
void run_rows(std::int64_t workers, const Tree& tree, const T* data, std::size_t m,
              std::size_t d, Row&& row) {
    in_worker_mode(workers, m, [&](auto for_each, std::size_t threads) {
        const std::vector<std::uint32_t> order = search_order(tree, data, m, d, for_each);
        const auto at = [&](std::size_t j) -> std::size_t {
            return order.empty() ? j : order[j];
        };
        const std::size_t size =
            std::clamp<std::size_t>(m / (4 * threads), 1, SEARCH_GROUP_ROWS);
        for_each((m + size - 1) / size, [&](std::size_t g) {
            const std::size_t first = g * size;
            const std::size_t count = std::min(size, m - first);
            std::array<const T*, SEARCH_GROUP_ROWS> queries;
            for (std::size_t j = 0; j < count; ++j) queries[j] = data + at(first + j) * d;
            const SharedPassScope<T> group(std::span<const T* const>(queries.data(), count));
            for (std::size_t j = 0; j < count; ++j) row(at(first + j));
        });
    });
}

/// ValueError "workers must be -1 or >= 1 (got {})" unless workers is -1 or >= 1.
void check_workers(std::int64_t workers);

/// ValueError "{what} has dim {cols}, tree has dim {dim}" unless they agree.
void check_row_length(const char* what, std::uint64_t cols, std::size_t dim);

/// Internal failure "capacity overflow" when m * k slots of `element_size`
/// bytes cannot be represented.
void check_slot_bytes(std::uint64_t m, std::uint64_t k, std::size_t element_size);

/// The k-nearest driver of both classes: copies `array` into rows of element
/// type T (its row length must be the tree's dimension), allocates m * k
/// slots, and per row (`run_rows`, with the lock released) fills the row's k
/// slots with (min(fill_count, 2^32 - 1), +inf) and runs `search(row, index
/// slots, distance slots)`. Returns (dists, idxs) shaped (k,) for
/// one-dimensional input, else (m, k).
template <class T, class Tree, class Search>
PyObject* knn_rows(const Tree& tree, PyObject* array, std::size_t fill_count, std::uint64_t k,
                   std::int64_t workers, bool one_dim, Search&& search) {
    const std::size_t dim = tree.dimension();
    const convert::Rows2d<T> rows = convert::as_rows_2d<T>(array);
    check_row_length("x", rows.cols, dim);
    const std::size_t m = rows.rows;
    const std::size_t d = rows.cols;
    check_slot_bytes(m, k, sizeof(T));
    const auto fill = static_cast<std::uint32_t>(std::min<std::size_t>(fill_count, 0xFFFFFFFFu));
    convert::UnsetVector<std::uint32_t> indices;
    convert::UnsetVector<T> dists;
    try {
        indices.resize(m * k);
        dists.resize(m * k);
    } catch (const std::bad_alloc&) {
        // k is the caller's to choose: say what it asked for.
        raise(PyExc_MemoryError, "cannot allocate " + std::to_string(m * k) + " result slots (" +
                                     std::to_string(m * k * (sizeof(std::uint32_t) + sizeof(T))) +
                                     " bytes)");
    }
    without_lock([&] {
        run_rows(workers, tree, rows.data.data(), m, d, [&](std::size_t i) {
            const std::span<std::uint32_t> row_indices(indices.data() + i * k, k);
            const std::span<T> row_dists(dists.data() + i * k, k);
            std::fill(row_indices.begin(), row_indices.end(), fill);
            std::fill(row_dists.begin(), row_dists.end(), std::numeric_limits<T>::infinity());
            search(std::span<const T>(rows.data.data() + i * d, d), row_indices, row_dists);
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
template <class T, class Tree, class Search>
PyObject* radius_rows(const Tree& tree, PyObject* array, std::int64_t workers, Search&& search) {
    const std::size_t dim = tree.dimension();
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
        run_rows(workers, tree, rows.data.data(), m, d, [&](std::size_t i) {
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
