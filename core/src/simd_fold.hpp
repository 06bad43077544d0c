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

/// Rows [t0, t1) of one slice of NB vectors (`left` coordinates from the
/// slice's start remain in the row; lanes past them are masked).
template <class F, std::size_t NB, class T>
inline void fold_slice(const T* rows, std::size_t stride, std::size_t t0, std::size_t t1,
                       std::size_t left, T* mn, T* mx) {
    typename F::M m[NB];
    typename F::V lo[NB];
    typename F::V hi[NB];
    for (std::size_t b = 0; b < NB; ++b) {
        const std::size_t at = b * F::L;
        m[b] = F::mask(left > at ? left - at : 0);
        lo[b] = F::load(m[b], mn + at);
        hi[b] = F::load(m[b], mx + at);
    }
    for (std::size_t j = t0; j < t1; ++j) {
        const T* row = rows + j * stride;
        for (std::size_t b = 0; b < NB; ++b) {
            const typename F::V v = F::load(m[b], row + b * F::L);
            lo[b] = F::min(v, lo[b]);
            hi[b] = F::max(v, hi[b]);
        }
    }
    for (std::size_t b = 0; b < NB; ++b) {
        F::store(mn + b * F::L, m[b], lo[b]);
        F::store(mx + b * F::L, m[b], hi[b]);
    }
}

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
            const std::size_t left = d - c0;
            const auto slice = [&]<std::size_t NB>() {
                fold_slice<F, NB>(rows + c0, stride, t0, t1, left, mn + c0, mx + c0);
            };
            if (left > 3 * F::L)
                slice.template operator()<4>();
            else if (left > 2 * F::L)
                slice.template operator()<3>();
            else if (left > F::L)
                slice.template operator()<2>();
            else
                slice.template operator()<1>();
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
inline void partition_rows_steps(T* rows, std::size_t stride, std::uint32_t* vind,
                                 std::uint32_t k, T value, std::size_t& lo, std::size_t& j,
                                 std::size_t& hi_end) {
    const auto swap = [&](std::size_t a, std::size_t b) {
        swap_values<F>(rows + a * stride, rows + b * stride, stride);
        const std::uint32_t t = vind[a];
        vind[a] = vind[b];
        vind[b] = t;
    };
    if (j >= hi_end) return;
    // The key under examination is read before the swap that brings its row
    // in, not from the row just stored (a narrow load from a wide store
    // would wait for the store).
    T h = rows[j * stride + k];
    while (true) {
        if (h < value) {
            if (lo != j) swap(lo, j);
            ++lo;
            ++j;
        } else if (h > value) {
            --hi_end;
            const T next = rows[hi_end * stride + k];
            swap(j, hi_end);
            if (j >= hi_end) return;
            h = next;
            continue;
        } else {
            ++j;
        }
        if (j >= hi_end) return;
        h = rows[j * stride + k];
    }
}

/// `partition_rows`: the pass on local copies of the bounds, which through
/// the references would be stored and reloaded at every step.
template <class F, class T>
void partition_rows_lanes(T* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                          T value, std::size_t& lo_out, std::size_t& j_out,
                          std::size_t& hi_end_out) {
    std::size_t lo = lo_out;
    std::size_t j = j_out;
    std::size_t hi_end = hi_end_out;
    partition_rows_steps<F>(rows, stride, vind, k, value, lo, j, hi_end);
    lo_out = lo;
    j_out = j;
    hi_end_out = hi_end;
}

}  // namespace
}  // namespace quorbelin::simd
