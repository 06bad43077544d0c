#pragma once
// The dimension of a tree: known at run time (`DynDim`) or fixed at compile
// time (`ConstDim<2>`, `ConstDim<3>`, used with the "l2" metric only) so that
// the per-coordinate loops of the low-dimensional trees unroll completely.

#include <cstddef>
#include <type_traits>

namespace quorbelin {

/// A dimension known at run time; equals the row length of the tree's storage.
struct DynDim {
    std::size_t d;
    constexpr std::size_t dim() const { return d; }
};

/// A dimension fixed at compile time. Holds nothing.
template <std::size_t N>
struct ConstDim {
    static_assert(N >= 1);
    static constexpr std::size_t dim() { return N; }
};

template <class D>
struct is_const_dim : std::false_type {};
template <std::size_t N>
struct is_const_dim<ConstDim<N>> : std::true_type {};

/// `DynDim` or some `ConstDim<N>`.
template <class D>
concept Dim = std::same_as<D, DynDim> || is_const_dim<D>::value;

}  // namespace quorbelin
