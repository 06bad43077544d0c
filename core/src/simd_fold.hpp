#pragma once
// The row kernels of the builders (`fold_extremes`, `partition_rows`), shared
// by the per-ISA units. Each includes this with its own lane type `F` (a
// vector of F::L values, a mask, plain and masked loads and stores, min and
// max), and everything here lives in an unnamed namespace: a copy compiled
// for one instruction set can never be linked into a caller compiled for
// another.

#include <cstddef>
#include <cstdint>

namespace quorbelin::simd {
namespace {

/// Folds rows as `fold_extremes` does, the extremes of a slice of B * F::L
/// coordinates held in registers; wider rows are folded slice by slice over
/// tiles of rows small enough to be read again from the first-level cache.
/// Lanes past d are masked: nothing outside a row or outside mn/mx is read or
/// written. F::min(v, m) and F::max(v, m) must return m when v is NaN, m is
/// NaN or both are equal, as the scalar fold does.
template <class F, class T>
void fold_extremes_lanes(const T* rows, std::size_t stride, std::size_t count, std::size_t d,
                         T* mn, T* mx) {
    constexpr std::size_t B = 4;
    constexpr std::size_t SLICE = B * F::L;
    constexpr std::size_t TILE_BYTES = 16384;
    std::size_t tile = count;
    if (d > SLICE) {
        tile = TILE_BYTES / (d * sizeof(T));
        if (tile == 0) tile = 1;
    }
    for (std::size_t t0 = 0; t0 < count; t0 += tile) {
        const std::size_t t1 = count - t0 < tile ? count : t0 + tile;
        for (std::size_t c0 = 0; c0 < d; c0 += SLICE) {
            typename F::M m[B];
            typename F::V lo[B];
            typename F::V hi[B];
            for (std::size_t b = 0; b < B; ++b) {
                const std::size_t at = c0 + b * F::L;
                m[b] = F::mask(d > at ? d - at : 0);
                lo[b] = F::load(m[b], mn + at);
                hi[b] = F::load(m[b], mx + at);
            }
            for (std::size_t j = t0; j < t1; ++j) {
                const T* row = rows + j * stride + c0;
                for (std::size_t b = 0; b < B; ++b) {
                    const typename F::V v = F::load(m[b], row + b * F::L);
                    lo[b] = F::min(v, lo[b]);
                    hi[b] = F::max(v, hi[b]);
                }
            }
            for (std::size_t b = 0; b < B; ++b) {
                F::store(mn + c0 + b * F::L, m[b], lo[b]);
                F::store(mx + c0 + b * F::L, m[b], hi[b]);
            }
        }
    }
}

/// Exchanges the first `count` values of rows a and b: whole vectors, then
/// one value at a time.
template <class F, class T>
inline void swap_values(T* a, T* b, std::size_t count) {
    std::size_t c = 0;
    for (; c + F::L <= count; c += F::L) {
        const typename F::V va = F::loadu(a + c);
        const typename F::V vb = F::loadu(b + c);
        F::storeu(a + c, vb);
        F::storeu(b + c, va);
    }
    for (; c < count; ++c) {
        const T t = a[c];
        a[c] = b[c];
        b[c] = t;
    }
}

/// The three-way pass of `partition_rows`: examines positions [j, hi_end)
/// on coordinate k, with [0, lo) below the value and [lo, j) equal so far;
/// a row moves with its entry of `vind`.
template <class F, class T>
void partition_rows_lanes(T* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                          T value, std::size_t& lo, std::size_t& j, std::size_t& hi_end) {
    const auto swap = [&](std::size_t a, std::size_t b) {
        swap_values<F>(rows + a * stride, rows + b * stride, stride);
        const std::uint32_t t = vind[a];
        vind[a] = vind[b];
        vind[b] = t;
    };
    while (j < hi_end) {
        const T h = rows[j * stride + k];
        if (h < value) {
            if (lo != j) swap(lo, j);
            ++lo;
            ++j;
        } else if (h > value) {
            --hi_end;
            swap(j, hi_end);
        } else {
            ++j;
        }
    }
}

}  // namespace
}  // namespace quorbelin::simd
