#pragma once
// The DynamicKDTree class: a growable index with lazy removal.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dynamic.hpp"
#include "frame.hpp"
#include "metric.hpp"

namespace quorbelin::py {

/// The closed set of forests a DynamicKDTree can hold, in this order. There
/// is no fused multiply-add forest.
using DynTree = std::variant<
    DynamicKdTree<float, ConstDim<2>, L2>, DynamicKdTree<float, ConstDim<3>, L2>,
    DynamicKdTree<double, ConstDim<2>, L2>, DynamicKdTree<double, ConstDim<3>, L2>,
    DynamicKdTree<float, DynDim, L2>, DynamicKdTree<double, DynDim, L2>,
    DynamicKdTree<float, DynDim, L1>, DynamicKdTree<double, DynDim, L1>,
    DynamicKdTree<float, DynDim, L2Simple>, DynamicKdTree<double, DynDim, L2Simple>>;

namespace dynamic_tree {

/// An empty forest for a canonical metric name ("l2", "l1", "l2_simple").
DynTree build_f32(const std::string& metric, std::size_t dim, std::size_t leaf_size,
                  std::optional<std::uint64_t> capacity);
DynTree build_f64(const std::string& metric, std::size_t dim, std::size_t leaf_size,
                  std::optional<std::uint64_t> capacity);

}  // namespace dynamic_tree

/// The fields of a DynamicKDTree instance. The configuration never changes;
/// the forest does, under the exclusive borrow.
struct DynamicKDTreeFields {
    std::optional<std::uint64_t> capacity;  ///< the constructor's capacity; none for None
    DynTree tree;                           ///< the forest
    std::string metric = "l2";              ///< canonical metric name
    const char* dtype = "float32";          ///< "float32" or "float64"
    std::uint64_t dim = 0;                  ///< row length
    std::uint64_t leaf_size = 0;            ///< the forest's leaf_max_size
};

using DynamicKDTreeObject = Instance<DynamicKDTreeFields>;

/// The class object, created once per process (new reference).
Ref dynamic_tree_class();

}  // namespace quorbelin::py
