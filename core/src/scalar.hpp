#pragma once
// Element and index types. Everything generic over the element type uses only
// the operations collected here, so the float and double trees differ in
// precision alone.

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "failure.hpp"

namespace quorbelin {

/// The two element types a tree can hold.
template <class T>
concept Element = std::same_as<T, float> || std::same_as<T, double>;

template <class T>
struct Scalar;

/// 64-bit element type. SPAN_FACTOR, which has no exact binary form, is given
/// by its bit pattern: every tree depends on the exact rounding of 0.99999.
template <>
struct Scalar<double> {
    /// Largest finite value: the initial bound of a k-nearest result set.
    static constexpr double max_value() { return std::bit_cast<double>(0x7FEFFFFFFFFFFFFFull); }
    /// Exact widening, used for `eps`.
    static constexpr double from_f32(float v) { return static_cast<double>(v); }
    /// Identity, used for the query radius.
    static constexpr double from_f64(double v) { return v; }

    /// A dimension is a split candidate unless its span is below this times the widest span.
    static constexpr double SPAN_FACTOR = std::bit_cast<double>(0x3FEFFFEB074A771Dull);
    /// Midpoint factor of a cell.
    static constexpr double HALF = 0.5;
    /// Below every spread that is a number, so the first candidate always wins over it.
    static constexpr double INITIAL_BEST_SPREAD = -1.0;
};

/// 32-bit element type.
template <>
struct Scalar<float> {
    static constexpr float max_value() { return std::bit_cast<float>(0x7F7FFFFFu); }
    static constexpr float from_f32(float v) { return v; }
    /// Rounds to nearest.
    static constexpr float from_f64(double v) { return static_cast<float>(v); }

    /// 0.99999 rounded to 32 bits (0.9999899864196777).
    static constexpr float SPAN_FACTOR = std::bit_cast<float>(0x3F7FFF58u);
    static constexpr float HALF = 0.5f;
    static constexpr float INITIAL_BEST_SPREAD = -1.0f;
};

/// |x| as -x for x < 0 and x otherwise: a NaN passes through unchanged and
/// -0 stays -0, exactly as the L1 metric defines it.
template <Element T>
constexpr T abs_diff_term(T x) {
    return x < T(0) ? -x : x;
}

/// Point index: every `vind` entry, node link, leaf offset and result index.
using Index = std::uint32_t;

/// Conversion of point counts to 32-bit point indices.
struct IndexType {
    /// Checked narrowing; a value above 4294967295 is an internal failure.
    static Index from_usize(std::size_t v) {
        if (v > 0xFFFFFFFFu) [[unlikely]]
            panic("called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
        return static_cast<Index>(v);
    }
};

/// Whether no value of `values` is NaN (decides a tree's `nan_free`).
template <class T>
bool free_of_nan(std::span<const T> values) {
    bool any = false;
    for (const T v : values) any |= v != v;  // no early exit: the loop vectorises
    return !any;
}

}  // namespace quorbelin
