#pragma once
// The KDTree class: a kd-tree built once over a fixed point set.

#include <cstdint>
#include <string>

#include "frame.hpp"

namespace quorbelin::py {

/// The fields of a KDTree instance; none changes after construction.
struct KDTreeFields {
    std::string metric = "l2";      ///< canonical metric name
    const char* dtype = "float32";  ///< "float32" or "float64"
    std::uint64_t n = 0;            ///< number of points
    std::uint64_t dim = 0;          ///< dimension of every point
    std::uint64_t leaf_size = 0;    ///< the constructor's leaf_size
};

using KDTreeObject = Instance<KDTreeFields>;

/// The class object, created once per process (new reference).
Ref static_tree_class();

}  // namespace quorbelin::py
