#pragma once
// The two ways a builder sees the points of a range.
//
// `IndexedRange` reads every point through `vind` into the rows. For up to 8
// dimensions the builders instead work on a private copy of the points laid
// out in `vind` order (`PointRecord`), each record moved together with its
// index, so the scans and the partition stream through memory instead of
// jumping through `vind`. Every decision is taken on the same values in the
// same order either way, so the tree is the same; `vind` receives the indices
// at the end (`store_indices`).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "clones.hpp"
#include "data_source.hpp"
#include "dim.hpp"

namespace quorbelin::detail {

/// A range seen through `vind`: position i is point vind[i] of the storage.
template <class T>
struct IndexedRange {
    const T* data;
    std::size_t stride;
    std::uint32_t* vind;

    /// Not a record range.
    static constexpr std::size_t WIDTH = 0;
    struct Extremes {};

    const T* row(std::size_t i) const { return data + std::size_t{vind[i]} * stride; }
    void swap(std::size_t a, std::size_t b) const { std::swap(vind[a], vind[b]); }
    IndexedRange sub(std::size_t offset) const { return {data, stride, vind + offset}; }
    /// `vind` is already the range itself.
    void store_indices(std::uint32_t*, std::size_t) const {}
};

/// Per-coordinate extremes of a range of rows: the d minima, then the d
/// maxima. They come from outside the split rule only: the copy of the
/// points finds the root's, and near the root of a parallel build all
/// workers scan a long range together; a partition of rows hands none down.
template <class T>
struct RowExtremes {
    std::vector<T> values;

    const T* mn() const { return values.data(); }
    const T* mx() const { return values.data() + values.size() / 2; }
};

/// A private copy of the rows, d coordinates each, moved together with
/// `vind`: position i is row i of the copy and point vind[i]. Above 8
/// dimensions a record would not fit in registers, but reading rows through
/// `vind` would scatter every scan, so the rows themselves move. In the final
/// order the copy is the tree's leaf-order storage.
template <class T>
struct RowRange {
    T* rows;
    std::size_t stride;
    std::uint32_t* vind;
    /// No coordinate is NaN, so extremes gathered in any order are the scan's.
    bool nan_free = false;

    /// Not a record range.
    static constexpr std::size_t WIDTH = 0;
    using Extremes = RowExtremes<T>;

    const T* row(std::size_t i) const { return rows + i * stride; }
    void swap(std::size_t a, std::size_t b) const {
        std::swap_ranges(rows + a * stride, rows + a * stride + stride, rows + b * stride);
        std::swap(vind[a], vind[b]);
    }
    RowRange sub(std::size_t offset) const {
        return {rows + offset * stride, stride, vind + offset, nan_free};
    }
    /// `vind` moves with the rows already.
    void store_indices(std::uint32_t*, std::size_t) const {}
};

/// Copies the first d coordinates of the points of vind[first, last) into
/// rows [first, last) of `rows` (d values per row). `Rows` is `OwnedRows<T>`
/// or `RowsView<T>`.
template <class T, class Rows>
void fill_rows(const Rows& source, std::size_t d, std::span<const std::uint32_t> vind,
               std::size_t first, std::size_t last, T* rows) {
    for (std::size_t i = first; i < last; ++i) std::copy_n(source.row(vind[i]), d, rows + i * d);
}

/// One point's coordinates (the first d of W used) with its index.
template <class T, std::size_t W>
struct PointRecord {
    T c[W];
    std::uint32_t index;
};

/// Per-coordinate extremes of a range of records (all W coordinates).
template <class T, std::size_t W>
struct Extremes {
    T mn[W];
    T mx[W];
};

/// A range of point records, permuted in place of `vind`.
template <class T, std::size_t W>
struct RecordRange {
    PointRecord<T, W>* rec;
    /// No coordinate of any record is NaN. Only then do a range's extremes
    /// not depend on the order of its points, and the partition may hand its
    /// two sides' extremes down instead of each side scanning itself.
    bool nan_free;

    static constexpr std::size_t WIDTH = W;
    using Extremes = detail::Extremes<T, W>;

    const T* row(std::size_t i) const { return rec[i].c; }
    void swap(std::size_t a, std::size_t b) const { std::swap(rec[a], rec[b]); }
    RecordRange sub(std::size_t offset) const { return {rec + offset, nan_free}; }
    void store_indices(std::uint32_t* out, std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = rec[i].index;
    }
};

/// What filling a run of records learnt: whether any coordinate is NaN and,
/// if none is, the extremes of every coordinate over the run.
template <class T, std::size_t W>
struct RecordFill {
    bool nan_free;
    Extremes<T, W> extremes;

    /// Folds in the fill of the following run.
    void merge(const RecordFill& next) {
        nan_free = nan_free && next.nan_free;
        for (std::size_t c = 0; c < W; ++c) {
            extremes.mn[c] = next.extremes.mn[c] < extremes.mn[c] ? next.extremes.mn[c] : extremes.mn[c];
            extremes.mx[c] = next.extremes.mx[c] > extremes.mx[c] ? next.extremes.mx[c] : extremes.mx[c];
        }
    }
};

/// Fills records [first, last) (a non-empty run) from the points of
/// vind[first, last). Padding coordinates are 0. `Rows` as in `fill_rows`.
template <class T, std::size_t W, class Rows>
QUORBELIN_CLONES RecordFill<T, W> fill_records(const Rows& source, std::size_t d,
                              std::span<const std::uint32_t> vind, std::size_t first,
                              std::size_t last, PointRecord<T, W>* rec) {
    RecordFill<T, W> fill{true, {}};
    for (std::size_t c = 0; c < W; ++c) {
        fill.extremes.mn[c] = std::numeric_limits<T>::infinity();
        fill.extremes.mx[c] = -std::numeric_limits<T>::infinity();
    }
    bool nan_free = true;
    if constexpr ((W & (W - 1)) == 0 && W > 1) {
        if (d == W) {
            // Rows exactly a record wide: whole records in one vector (the
            // compiler's vector type, so each clone gets its own width). A
            // vector compare then select is the scalar fold lane by lane. v - v
            // is NaN for a NaN or an infinity, and a NaN sum stays NaN: a number
            // in every probe lane proves the run free of NaN; otherwise it is
            // tested value by value.
            using V [[gnu::vector_size(W * sizeof(T))]] = T;
            V mn;
            V mx;
            std::memcpy(&mn, fill.extremes.mn, sizeof(V));
            std::memcpy(&mx, fill.extremes.mx, sizeof(V));
            V probe{};
            for (std::size_t i = first; i < last; ++i) {
                V v;
                std::memcpy(&v, source.row(vind[i]), sizeof(V));
                probe += v - v;
                std::memcpy(rec[i].c, &v, sizeof(V));
                mn = v < mn ? v : mn;
                mx = v > mx ? v : mx;
                rec[i].index = vind[i];
            }
            std::memcpy(fill.extremes.mn, &mn, sizeof(V));
            std::memcpy(fill.extremes.mx, &mx, sizeof(V));
            bool finite = true;
            for (std::size_t k = 0; k < W; ++k) finite &= probe[k] == probe[k];
            if (!finite)
                for (std::size_t i = first; i < last; ++i)
                    for (std::size_t k = 0; k < W; ++k) nan_free &= rec[i].c[k] == rec[i].c[k];
            fill.nan_free = nan_free;
            return fill;
        }
    }
    for (std::size_t i = first; i < last; ++i) {
        const T* row = source.row(vind[i]);
        PointRecord<T, W>& r = rec[i];
        for (std::size_t k = 0; k < W; ++k) {
            const T v = k < d ? row[k] : T(0);
            nan_free &= v == v;
            r.c[k] = v;
            fill.extremes.mn[k] = v < fill.extremes.mn[k] ? v : fill.extremes.mn[k];
            fill.extremes.mx[k] = v > fill.extremes.mx[k] ? v : fill.extremes.mx[k];
        }
        r.index = vind[i];
    }
    fill.nan_free = nan_free;
    return fill;
}

/// Points per run when the records are filled in runs.
inline constexpr std::size_t RECORD_FILL_CHUNK = std::size_t{1} << 15;

/// The records of a whole range with what filling them learnt.
template <class T, std::size_t W>
struct FilledRecords {
    std::unique_ptr<PointRecord<T, W>[]> records;
    RecordFill<T, W> fill;

    RecordRange<T, W> range() const { return {records.get(), fill.nan_free}; }
    /// The range's extremes when they do not depend on order, else null.
    const Extremes<T, W>* known() const { return fill.nan_free ? &fill.extremes : nullptr; }
};

/// Fills one record per entry of `vind` in runs of
/// RECORD_FILL_CHUNK points, folding the runs' fills in order: the same
/// result as one pass, whichever way the runs are driven.
/// `for_each_run(runs, fill_run)` calls fill_run(0..runs), in any order or
/// concurrently (a plain loop, or a pool's parallel loop).
template <class T, std::size_t W, class ForEachRun>
FilledRecords<T, W> fill_records_in_runs(const OwnedRows<T>& source, std::size_t d,
                                         std::span<const std::uint32_t> vind,
                                         ForEachRun&& for_each_run) {
    const std::size_t n = vind.size();
    FilledRecords<T, W> out{std::unique_ptr<PointRecord<T, W>[]>(new PointRecord<T, W>[n]), {}};
    // At least one run, so that an empty range still has its (empty) fill.
    const std::size_t runs = std::max<std::size_t>(1, (n + RECORD_FILL_CHUNK - 1) / RECORD_FILL_CHUNK);
    std::vector<RecordFill<T, W>> fills(runs);
    for_each_run(runs, [&](std::size_t c) {
        fills[c] = fill_records<T, W>(source, d, vind, c * RECORD_FILL_CHUNK,
                                      std::min(n, (c + 1) * RECORD_FILL_CHUNK), out.records.get());
    });
    for (std::size_t c = 1; c < runs; ++c) fills[0].merge(fills[c]);
    out.fill = fills[0];
    return out;
}

/// Drives the runs of `fill_records_in_runs` one after the other on this thread.
struct RunsInOrder {
    template <class F>
    void operator()(std::size_t runs, F&& fill_run) const {
        for (std::size_t c = 0; c < runs; ++c) fill_run(c);
    }
};

/// Record width for the dimension kind D, where records are used at all: the
/// exact width for a fixed dimension; 8 for a run-time one (the builders turn
/// dimensions 1 to 4 into fixed ones first, see `with_const_dim`, so narrower
/// widths would never be used for it).
template <class D>
constexpr std::size_t record_width() {
    return fixed_dim_or<D>(8);
}

/// Calls `records.template operator()<record_width<D>()>()`, or `indexed()`
/// when the dimension is too large for records to pay off.
template <class D, class Records, class Indexed>
decltype(auto) dispatch_record_width(D dim, Records&& records, Indexed&& indexed) {
    constexpr std::size_t W = record_width<D>();
    if constexpr (is_const_dim<D>::value) {
        return records.template operator()<W>();
    } else {
        if (dim.dim() <= W) return records.template operator()<W>();
        return indexed();
    }
}

/// Rows [first, last) of the records, their first d coordinates each, into `rows`.
template <class T, std::size_t W>
void records_to_rows(const PointRecord<T, W>* rec, std::size_t d, std::size_t first,
                     std::size_t last, T* rows) {
    for (std::size_t i = first; i < last; ++i) std::copy_n(rec[i].c, d, rows + i * d);
}

/// Calls f(range, known) on the cheapest range kind for `vind` (records when
/// the dimension is small; `known` then points to the range's extremes when
/// they do not depend on order; a moving copy of the rows otherwise), then
/// leaves the resulting order in `vind`. When `leaf_rows` is not null it
/// receives the rows (d coordinates each) in that order; it may be the
/// source's own vector, which is written only after the source's last read.
template <class T, class D, class F>
decltype(auto) with_build_range(const OwnedRows<T>& source, D dim,
                                std::span<std::uint32_t> vind, PointStorage<T>* leaf_rows, F&& f) {
    const std::size_t d = dim.dim();
    auto through = [&]<std::size_t W>() -> decltype(auto) {
        const FilledRecords<T, W> filled = fill_records_in_runs<T, W>(source, d, vind, RunsInOrder{});
        decltype(auto) result = f(filled.range(), filled.known());
        filled.range().store_indices(vind.data(), vind.size());
        if (leaf_rows) {
            leaf_rows->resize(vind.size() * d);
            records_to_rows(filled.records.get(), d, 0, vind.size(), leaf_rows->data());
        }
        return result;
    };
    return dispatch_record_width(dim, through, [&]() -> decltype(auto) {
        PointStorage<T> rows(vind.size() * d);
        fill_rows(source, d, vind, 0, vind.size(), rows.data());
        const RowRange<T> range{rows.data(), d, vind.data()};
        decltype(auto) result = f(range, static_cast<const typename RowRange<T>::Extremes*>(nullptr));
        if (leaf_rows) *leaf_rows = std::move(rows);
        return result;
    });
}

}  // namespace quorbelin::detail
