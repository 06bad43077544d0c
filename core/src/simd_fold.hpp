#pragma once
// The row kernels of the builders (`fold_extremes`, `partition_rows`), shared
// by the per-ISA units. Each includes this with its own lane type `F` (a
// vector of F::L values, a mask, plain and masked loads and stores, min and
// max), and everything here lives in an unnamed namespace: a copy compiled
// for one instruction set can never be linked into a caller compiled for
// another.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorbelin::simd {
namespace {

/// Where a fold also copies the rows it reads: row j's values go to
/// dst + j * stride, and NaN lanes are noted in `nan`.
template <class F, class T>
struct CopyTo {
    T* dst;
    std::size_t stride;
    typename F::M nan;
};

/// Rows [t0, t1) of one slice of NB vectors (`left` coordinates from the
/// slice's start remain in the row; lanes past them are masked), with COPY
/// copied on the way to `copy` (its dst at the slice's start).
template <class F, std::size_t NB, bool COPY, class T>
inline void fold_slice(const T* rows, std::size_t stride, std::size_t t0, std::size_t t1,
                       std::size_t left, T* mn, T* mx, CopyTo<F, T>& copy) {
    typename F::M m[NB];
    typename F::V lo[NB];
    typename F::V hi[NB];
    for (std::size_t b = 0; b < NB; ++b) {
        const std::size_t at = b * F::L;
        m[b] = F::mask(left > at ? left - at : 0);
        lo[b] = F::load(m[b], mn + at);
        hi[b] = F::load(m[b], mx + at);
    }
    // Locals, so that the stores of the copy need not be ordered against them.
    T* const dst = copy.dst;
    const std::size_t dst_stride = copy.stride;
    typename F::M nan = copy.nan;
    for (std::size_t j = t0; j < t1; ++j) {
        const T* row = rows + j * stride;
        for (std::size_t b = 0; b < NB; ++b) {
            const typename F::V v = F::load(m[b], row + b * F::L);
            if constexpr (COPY) {
                F::store(dst + j * dst_stride + b * F::L, m[b], v);
                nan = F::either(nan, F::unordered(v));
            }
            lo[b] = F::min(v, lo[b]);
            hi[b] = F::max(v, hi[b]);
        }
    }
    copy.nan = nan;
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
/// NaN or both are equal, as the scalar fold does. With COPY, the rows are
/// copied to `copy` as they are read.
template <class F, bool COPY = false, class T>
void fold_extremes_lanes(const T* rows, std::size_t stride, std::size_t count, std::size_t d,
                         T* mn, T* mx, CopyTo<F, T>* copy = nullptr) {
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
            CopyTo<F, T> part{nullptr, 0, F::mask(0)};
            if constexpr (COPY) part = {copy->dst + c0, copy->stride, copy->nan};
            const auto slice = [&]<std::size_t NB>() {
                fold_slice<F, NB, COPY>(rows + c0, stride, t0, t1, left, mn + c0, mx + c0, part);
            };
            if (left > 3 * F::L)
                slice.template operator()<4>();
            else if (left > 2 * F::L)
                slice.template operator()<3>();
            else if (left > F::L)
                slice.template operator()<2>();
            else
                slice.template operator()<1>();
            if constexpr (COPY) copy->nan = part.nan;
        }
    }
}

/// Copies `count` rows of d values (row j at src + j * src_stride) to dst,
/// d values per row, folding them into mn and mx as `fold_extremes_lanes`
/// does, in one pass over the rows. Returns whether no value was NaN.
template <class F, class T>
bool copy_fold_lanes(const T* src, std::size_t src_stride, std::size_t count, std::size_t d,
                     T* dst, T* mn, T* mx) {
    CopyTo<F, T> copy{dst, d, F::mask(0)};
    fold_extremes_lanes<F, true>(src, src_stride, count, d, mn, mx, &copy);
    return !F::any(copy.nan);
}

/// Folds the first `count` values of a row into extremes kept in memory.
template <class F, class T>
inline void fold_row(const T* row, std::size_t count, T* mn, T* mx) {
    std::size_t c = 0;
    for (; c + F::L <= count; c += F::L) {
        const typename F::V v = F::loadu(row + c);
        F::storeu(mn + c, F::min(v, F::loadu(mn + c)));
        F::storeu(mx + c, F::max(v, F::loadu(mx + c)));
    }
    if constexpr (F::L > 1) {
        if (c < count) {
            const typename F::M m = F::mask(count - c);
            const typename F::V v = F::load(m, row + c);
            F::store(mn + c, m, F::min(v, F::load(m, mn + c)));
            F::store(mx + c, m, F::max(v, F::load(m, mx + c)));
        }
    }
}

/// Exchanges the first `count` values of rows a and b: whole vectors, then
/// one value at a time. With FOLD, a's values (which end in b) are folded
/// into mn and mx on the way.
template <class F, bool FOLD = false, class T>
inline void swap_values(T* a, T* b, std::size_t count, T* mn = nullptr, T* mx = nullptr) {
    std::size_t c = 0;
    for (; c + F::L <= count; c += F::L) {
        const typename F::V va = F::loadu(a + c);
        const typename F::V vb = F::loadu(b + c);
        F::storeu(a + c, vb);
        F::storeu(b + c, va);
        if constexpr (FOLD) {
            F::storeu(mn + c, F::min(va, F::loadu(mn + c)));
            F::storeu(mx + c, F::max(va, F::loadu(mx + c)));
        }
    }
    if constexpr (FOLD) {
        if (c < count) fold_row<F>(a + c, count - c, mn + c, mx + c);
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

/// `partition_rows_steps` from lo == j that also folds every row, once, into
/// the extremes of the side where it ends: sides holds the low side's minima
/// and maxima, then the high side's, `stride` values each. A row that stays
/// is read whole here instead of by its half's scan, and a row that moves is
/// folded while it is in registers, so the halves need no scan of their own.
/// Stops at the first equal or unordered key, which it leaves unexamined at
/// j (lo == j still), and returns false; true when every row was examined.
template <class F, class T>
inline bool partition_rows_folding_steps(T* rows, std::size_t stride, std::uint32_t* vind,
                                         std::uint32_t k, T value, std::size_t& j,
                                         std::size_t& hi_end, T* sides) {
    T* const low_mn = sides;
    T* const low_mx = sides + stride;
    T* const high_mn = sides + 2 * stride;
    T* const high_mx = sides + 3 * stride;
    if (j >= hi_end) return true;
    // The pass runs on ranges beyond the second-level cache, and the next row
    // of each stream is known only once the current key is compared: both
    // streams are fetched ahead, whole rows, about FETCH_AHEAD_BYTES ahead.
    constexpr std::size_t FETCH_AHEAD_BYTES = 4096;
    constexpr std::size_t LINE = 64;
    const std::size_t row_bytes = stride * sizeof(T);
    const std::size_t ahead = (FETCH_AHEAD_BYTES + row_bytes - 1) / row_bytes;
    const auto fetch = [&](std::size_t p) {
        // Every line the row touches, from the one holding its first byte.
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(rows + p * stride);
        const std::uintptr_t end = first + row_bytes;
        for (std::uintptr_t at = first & ~std::uintptr_t{LINE - 1}; at < end; at += LINE)
            __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
    };
    T h = rows[j * stride + k];
    while (true) {
        if (h < value) {
            if (j + ahead < hi_end) fetch(j + ahead);
            fold_row<F>(rows + j * stride, stride, low_mn, low_mx);
            ++j;
        } else if (h > value) {
            if (hi_end > j + ahead + 1) fetch(hi_end - 1 - ahead);
            --hi_end;
            const T next = rows[hi_end * stride + k];
            swap_values<F, true>(rows + j * stride, rows + hi_end * stride, stride, high_mn,
                                 high_mx);
            const std::uint32_t t = vind[j];
            vind[j] = vind[hi_end];
            vind[hi_end] = t;
            if (j >= hi_end) return true;
            h = next;
            continue;
        } else {
            return false;
        }
        if (j >= hi_end) return true;
        h = rows[j * stride + k];
    }
}

/// `partition_rows_folding`: the folding pass from lo == j, then the plain one
/// from the first equal key if it met one. Returns whether the sides were
/// folded.
template <class F, class T>
bool partition_rows_folding_lanes(T* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, T value, std::size_t& lo_out,
                                  std::size_t& j_out, std::size_t& hi_end_out, T* sides) {
    for (std::size_t c = 0; c < stride; ++c) {
        sides[c] = sides[2 * stride + c] = std::numeric_limits<T>::infinity();
        sides[stride + c] = sides[3 * stride + c] = -std::numeric_limits<T>::infinity();
    }
    std::size_t j = j_out;
    std::size_t hi_end = hi_end_out;
    const bool folded = partition_rows_folding_steps<F>(rows, stride, vind, k, value, j, hi_end, sides);
    std::size_t lo = j;
    if (!folded) partition_rows_steps<F>(rows, stride, vind, k, value, lo, j, hi_end);
    lo_out = lo;
    j_out = j;
    hi_end_out = hi_end;
    return folded;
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
