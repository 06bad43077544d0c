#pragma once
// A static build reads the caller's points exactly once: straight into the
// builder's private working copy (records up to 8 dimensions, rows above),
// which is permuted by the build and then becomes the tree's leaf-order
// storage in the same allocation. So the build never holds the points twice
// over: the working copy is the only copy, and the records shrink into rows
// in place.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "node.hpp"
#include "pages.hpp"
#include "records.hpp"
#include "scalar.hpp"
#include "simd.hpp"

namespace quorbelin::detail {

/// The points of one static build after the single read of the caller's rows.
template <class T, class D>
struct LoadedPoints {
    /// Records of `width` coordinates (`PointRecord<T, width>`, laid out in
    /// T-sized units), or, when `width` is 0, rows of d values. Ends as the
    /// tree's rows in leaf order.
    PointStorage<T> storage;
    /// The identity permutation; the build leaves the leaf order in it.
    std::vector<std::uint32_t> vind;
    /// Tight box of all points.
    BoundingBox<T, D> root_bbox;
    std::size_t n = 0;
    std::size_t width = 0;
    /// No coordinate is NaN.
    bool nan_free = true;
    /// Every record coordinate's extremes, padding included (records, nan_free only).
    std::array<T, 8> mn{};
    std::array<T, 8> mx{};
};

/// Record width the builders use for `dim` once `with_const_dim` has turned
/// a small run-time dimension into a fixed one; 0 when they work on rows.
template <class D>
std::size_t loaded_record_width(D dim) {
    if constexpr (is_const_dim<D>::value) {
        return D::dim();
    } else {
        if (dim.dim() <= MAX_UNROLLED_DIM) return dim.dim();
        return dim.dim() <= record_width<D>() ? record_width<D>() : 0;
    }
}

/// Calls `f.template operator()<W>()` for the record width `width` (1 to 4 or 8).
template <class F>
decltype(auto) with_record_width(std::size_t width, F&& f) {
    switch (width) {
        case 1: return f.template operator()<1>();
        case 2: return f.template operator()<2>();
        case 3: return f.template operator()<3>();
        case 4: return f.template operator()<4>();
        default: return f.template operator()<8>();
    }
}

template <class T, std::size_t W>
PointRecord<T, W>* records_in(PointStorage<T>& storage) {
    static_assert(sizeof(PointRecord<T, W>) % sizeof(T) == 0 &&
                  alignof(PointRecord<T, W>) <= alignof(T));
    return reinterpret_cast<PointRecord<T, W>*>(storage.data());
}

/// Records seen as rows of their first `dim` coordinates, for
/// `compute_bounding_box`.
template <class T, std::size_t W>
struct RecordRows {
    const PointRecord<T, W>* rec;
    std::size_t n;
    std::size_t dim;

    std::size_t n_rows() const { return n; }
    const T* row(std::size_t i) const { return rec[i].c; }
    T coord(std::size_t i, std::size_t k) const { return rec[i].c[k]; }
};

/// Folds the tight box of the following run into `box` (d intervals). Ties
/// keep the earlier run's value, as a single pass keeps the first one met.
template <class T>
void merge_later_box(Interval<T>* box, const Interval<T>* later, std::size_t d) {
    for (std::size_t k = 0; k < d; ++k) {
        if (later[k].low < box[k].low) box[k].low = later[k].low;
        if (later[k].high > box[k].high) box[k].high = later[k].high;
    }
}

/// Points per run of the copy: small enough that a copy of 100,000 points
/// keeps every worker busy.
inline constexpr std::size_t LOAD_CHUNK = std::size_t{1} << 13;

/// Resizes the empty `storage` to `count` values, left for the caller to
/// write. On a pool the fresh pages are faulted in first, in chunks spread
/// over the workers: the page faults of a large buffer otherwise cost more
/// than filling it, all on one thread.
template <class T, class ForEachChunk>
void resize_fresh(PointStorage<T>& storage, std::size_t count, ForEachChunk&& for_each_chunk) {
    storage.reserve(count);
    constexpr std::size_t CHUNK_BYTES = std::size_t{2} << 20;
    const std::size_t bytes = count * sizeof(T);
    advise_huge_pages(storage.data(), storage.data() + count);
    const std::size_t chunks = (bytes + CHUNK_BYTES - 1) / CHUNK_BYTES;
    if (chunks > 1) {
        char* const base = reinterpret_cast<char*>(storage.data());
        for_each_chunk(chunks, [&](std::size_t c) {
            populate_pages(base + c * CHUNK_BYTES, base + std::min(bytes, (c + 1) * CHUNK_BYTES));
        });
    }
    storage.resize(count);
}

/// Reads `points` (n rows of `dim` values) once into the working copy, with
/// the root box and the NaN test of the same values in the same order as a
/// scan of the rows would give. `points` is not read afterwards.
/// The rows are read in runs of LOAD_CHUNK; `for_each_chunk(count,
/// body)` runs body(c) for c in 0..count, in any order or concurrently (a
/// loop, or a pool's loop). Each run's box and NaN test are folded in run
/// order, which gives what one pass does when no value is NaN; with a NaN the
/// box is taken again from the copy in one pass.
template <class T, class D, class ForEachChunk>
LoadedPoints<T, D> load_points(const RowsView<T>& points, D dim, ForEachChunk&& for_each_chunk) {
    LoadedPoints<T, D> out{{}, init_vind(points.n_rows()), make_zero_box<T>(dim), points.n_rows()};
    const std::size_t n = out.n;
    const std::size_t d = dim.dim();
    if (n == 0) return out;
    out.width = loaded_record_width(dim);
    constexpr std::size_t CHUNK = LOAD_CHUNK;
    const std::size_t chunks = (n + CHUNK - 1) / CHUNK;
    const auto last_of = [&](std::size_t c) { return std::min(n, (c + 1) * CHUNK); };
    if (out.width == 0) {
        resize_fresh(out.storage, n * d, for_each_chunk);
        T* const rows = out.storage.data();
        std::vector<char> clean(chunks);
        std::vector<Interval<T>> boxes(chunks * d);
        for_each_chunk(chunks, [&](std::size_t c) {
            const std::size_t first = c * CHUNK;
            const std::size_t last = last_of(c);
            // `vind` is still the identity: row i of the copy is row i of `points`.
            const T* const src = points.data + first * points.dim;
            std::vector<T> extremes(2 * d);
            T* const mn = extremes.data();
            T* const mx = mn + d;
            // From the run's first row, which then folds into itself unchanged.
            std::copy_n(src, d, mn);
            std::copy_n(src, d, mx);
            clean[c] = simd::copy_fold_rows(src, points.dim, last - first, d, rows + first * d, mn, mx);
            if (clean[c])
                for (std::size_t k = 0; k < d; ++k) boxes[c * d + k] = {mn[k], mx[k]};
        });
        out.nan_free = std::all_of(clean.begin(), clean.end(), [](char x) { return x != 0; });
        if (out.nan_free) {
            std::copy_n(boxes.begin(), d, out.root_bbox.begin());
            for (std::size_t c = 1; c < chunks; ++c)
                merge_later_box(out.root_bbox.data(), boxes.data() + c * d, d);
        } else {
            compute_bounding_box<T>(RowsView<T>{rows, n, d}, d, out.root_bbox);
        }
        return out;
    }
    with_record_width(out.width, [&]<std::size_t W>() {
        resize_fresh(out.storage, n * (sizeof(PointRecord<T, W>) / sizeof(T)), for_each_chunk);
        PointRecord<T, W>* const rec = records_in<T, W>(out.storage);
        std::vector<RecordFill<T, W>> fills(chunks);
        for_each_chunk(chunks, [&](std::size_t c) {
            fills[c] = fill_records<T, W>(points, d, out.vind, c * CHUNK, last_of(c), rec);
        });
        for (std::size_t c = 1; c < chunks; ++c) fills[0].merge(fills[c]);
        out.nan_free = fills[0].nan_free;
        std::copy_n(fills[0].extremes.mn, W, out.mn.begin());
        std::copy_n(fills[0].extremes.mx, W, out.mx.begin());
        if (!out.nan_free)
            compute_bounding_box<T>(RecordRows<T, W>{rec, n, d}, d, out.root_bbox);
    });
    if (out.nan_free) {
        // Without NaN, the first value met wins every tie in both folds, so the
        // records' extremes are the box a scan of the rows gives.
        for (std::size_t k = 0; k < d; ++k) out.root_bbox[k] = {out.mn[k], out.mx[k]};
    }
    return out;
}

/// Gives the whole pages past the vector's size back to the system. The
/// capacity stays reserved, but untouched pages occupy no memory.
template <class T>
void release_spare_capacity(PointStorage<T>& v) {
    release_pages(v.data() + v.size(), v.data() + v.capacity());
}

/// Turns records [0, n) of width W in `storage` into rows of their first N
/// coordinates at the front of the same storage, then shrinks it to n*N
/// values. A row is shorter than a record, so row i ends before record i + 1
/// begins: walking forwards, every record is read before anything is written
/// over it. The copies go through memmove, so the bytes change type without
/// an access of the wrong type. `for_each_chunk(count, body)` runs body(c)
/// for c in 0..count, in any order or concurrently (a loop or a pool's loop).
template <class T, std::size_t W, std::size_t N, class ForEachChunk>
void records_to_rows_in_place(PointStorage<T>& storage, std::size_t n,
                              ForEachChunk&& for_each_chunk) {
    constexpr std::size_t record = sizeof(PointRecord<T, W>);
    constexpr std::size_t row = N * sizeof(T);
    // The coordinates open a record.
    static_assert(row < record);
    char* const base = reinterpret_cast<char*>(storage.data());
    const auto move_rows = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            std::memmove(base + i * row, base + i * record, row);
    };
    // Rows of a round [x, y) land below byte y*row <= x*record, where the
    // round's records start, so its parts touch disjoint bytes. Rounds grow
    // by record/row, which is as little as 9/8, so a round is cut into small
    // parts to be spread at all; the first one is moved whole.
    constexpr std::size_t FIRST = std::size_t{1} << 14;
    constexpr std::size_t PART = std::size_t{1} << 10;
    std::size_t x = std::min(n, FIRST);
    move_rows(0, x);
    while (x < n) {
        const std::size_t y = std::min(n, std::max(x + 1, x * record / row));
        const std::size_t parts = (y - x + PART - 1) / PART;
        for_each_chunk(parts, [&](std::size_t c) {
            move_rows(x + c * PART, std::min(y, x + (c + 1) * PART));
        });
        x = y;
    }
    storage.resize(n * N);
    release_spare_capacity(storage);
}

/// `records_to_rows_in_place` for a run-time row length d (at most W).
template <class T, std::size_t W, class ForEachChunk>
void records_to_rows_in_place(PointStorage<T>& storage, std::size_t n, std::size_t d,
                              ForEachChunk&& for_each_chunk) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Each length gets its own fixed-size copy.
        (void)((d == I + 1 ? (records_to_rows_in_place<T, W, I + 1>(storage, n, for_each_chunk), true)
                           : false) ||
               ...);
    }(std::make_index_sequence<W>{});
}

}  // namespace quorbelin::detail
