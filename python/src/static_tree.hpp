#pragma once
// The KDTree class: a kd-tree built once over a fixed point set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "frame.hpp"
#include "metric.hpp"
#include "pool.hpp"
#include "tree.hpp"

namespace quorbelin::py {

/// The closed set of trees a KDTree can hold, in this order. Dimensions 2 and 3
/// get fixed-dimension trees, but only under "l2".
using StaticTree = std::variant<
    KdTree<float, ConstDim<2>, L2>, KdTree<float, ConstDim<3>, L2>,
    KdTree<double, ConstDim<2>, L2>, KdTree<double, ConstDim<3>, L2>,
    KdTree<float, DynDim, L2>, KdTree<double, DynDim, L2>,
    KdTree<float, DynDim, L1>, KdTree<double, DynDim, L1>,
    KdTree<float, DynDim, L2Simple>, KdTree<double, DynDim, L2Simple>,
    KdTree<float, DynDim, L2Fma>, KdTree<double, DynDim, L2Fma>>;

namespace static_tree {

/// Builds the tree for a canonical metric name over n = values.size() / dim
/// rows, taking over the values. Runs without the interpreter lock.
StaticTree build_f32(const std::string& metric, std::size_t dim, std::vector<float>&& values,
                     std::size_t leaf_size, BuildParallelism mode);
StaticTree build_f64(const std::string& metric, std::size_t dim, std::vector<double>&& values,
                     std::size_t leaf_size, BuildParallelism mode);

}  // namespace static_tree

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
    pool::Pool local(threads);
    local.run([&] { pool::for_each_index(m, row); });
}

/// The fields of a KDTree instance; none changes after construction.
struct KDTreeFields {
    std::string metric = "l2";      ///< canonical metric name
    StaticTree tree;                ///< the built tree
    const char* dtype = "float32";  ///< "float32" or "float64"
    std::uint64_t n = 0;            ///< number of points
    std::uint64_t dim = 0;          ///< dimension of every point
    std::uint64_t leaf_size = 0;    ///< the constructor's leaf_size
};

using KDTreeObject = Instance<KDTreeFields>;

/// The class object, created once per process (new reference).
Ref static_tree_class();

}  // namespace quorbelin::py
