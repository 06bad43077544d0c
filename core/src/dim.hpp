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

/// The dimension of D when it is fixed, `otherwise` for a run-time one: the
/// size of scratch arrays that must hold every coordinate of a point.
template <class D>
constexpr std::size_t fixed_dim_or(std::size_t otherwise) {
    if constexpr (is_const_dim<D>::value)
        return D::dim();
    else
        return otherwise;
}

/// Largest run-time dimension that `with_const_dim` turns into a `ConstDim`.
inline constexpr std::size_t MAX_UNROLLED_DIM = 4;

/// Calls `fixed.template operator()<N>()` when the run-time dimension `d` is
/// some N in 1..MAX_UNROLLED_DIM, and `other()` for any other dimension. Work
/// whose result does not depend on how the dimension is held (the builders)
/// thereby gets loop bounds known at compile time for the small dimensions.
/// Both callables must return the same type.
template <class Fixed, class Other>
decltype(auto) with_const_dim(std::size_t d, Fixed&& fixed, Other&& other) {
    switch (d) {
        case 1: return fixed.template operator()<1>();
        case 2: return fixed.template operator()<2>();
        case 3: return fixed.template operator()<3>();
        case 4: return fixed.template operator()<4>();
        default: return other();
    }
}

}  // namespace quorbelin
