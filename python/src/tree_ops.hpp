#pragma once
// The work each class does on the one tree its variant holds, declared per
// tree type. The definitions (tree_ops_impl.hpp) are compiled only in the
// instances_*.cpp files, a few tree types each, so that the class files stay
// quick to compile and a full build spreads over several cores. Every tree
// type a variant holds must appear in exactly one of those files; a missing
// one is a link error, never a silent fallback.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "convert.hpp"
#include "frame.hpp"
#include "tree.hpp"
#include "tree_variants.hpp"

namespace quorbelin::py {

/// The per-tree half of `query` and `query_radius`, for trees and forests
/// alike. Both run with the lock held and return a new reference.
template <class Tree>
struct QueryOps {
    /// The k-nearest driver on `array` (from numpy.asarray): with `r`, only
    /// points strictly closer than r; shaped (k,) when `one_dim`, else (m, k).
    static PyObject* knn(const Tree& tree, PyObject* array, std::uint64_t k,
                         std::optional<double> r, float eps, std::int64_t workers, bool one_dim);
    /// The radius driver on `array`: (idxs list, dists list).
    static PyObject* radius(const Tree& tree, PyObject* array, double r, bool sorted, float eps,
                            std::int64_t workers);
};

/// What only KDTree does with its tree.
template <class Tree>
struct StaticTreeOps {
    /// Builds over the rows of `points` (dim = points.cols >= 1). Called with
    /// the interpreter lock held: the points are read once, into the tree's
    /// own storage, while no Python code can change them; the copy in
    /// `points`, if any, is then freed and the build runs without the lock.
    static Tree build(convert::Points2d<ElementOf<Tree>>& points, std::size_t leaf_size,
                      BuildParallelism mode);
    /// The indices inside the box [lo, hi] (1-D arrays from numpy.asarray).
    static PyObject* query_box(const Tree& tree, PyObject* lo, PyObject* hi);
};

/// What only DynamicKDTree does with its forest.
template <class Tree>
struct ForestOps {
    /// An empty forest.
    static Tree make(std::size_t dim, std::size_t leaf_size,
                     std::optional<std::uint64_t> capacity);
    /// Appends the rows of `array` (from numpy.asarray); returns (start, end).
    /// Every check comes before the forest changes.
    static PyObject* add_points(Tree& forest, PyObject* array,
                                std::optional<std::uint64_t> capacity);
};

}  // namespace quorbelin::py
