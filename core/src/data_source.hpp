#pragma once
// Row-major point storage. Trees own their copy of the points; rows are only
// ever appended (by the dynamic forest), never changed or removed.

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace quorbelin {

/// `std::allocator`, except that a vector growing by `resize` leaves the new
/// elements default-initialised, which for numbers means unwritten. A tree's
/// copy of the points is allocated at its full size and then written once,
/// by several threads; zeroing it first would be a second pass over all of
/// it, on one thread.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

/// The storage of owned points.
template <class T>
using PointStorage = std::vector<T, DefaultInitAllocator<T>>;

/// Owned row-major points: row p occupies data[p*dim .. p*dim + dim).
/// Invariants: dim >= 1 and data.size() is a multiple of dim.
template <class T>
struct OwnedRows {
    PointStorage<T> data;
    std::size_t dim = 1;

    /// Takes the storage without copying; fails on dim 0 (checked first) or a
    /// length that is not a multiple of dim.
    static OwnedRows make(PointStorage<T> data, std::size_t dim) {
        if (dim == 0) panic("OwnedRows dimension must be > 0");
        if (data.size() % dim != 0)
            panic("OwnedRows data length " + std::to_string(data.size()) +
                  " is not a multiple of dim " + std::to_string(dim));
        OwnedRows rows;
        rows.data = std::move(data);
        rows.dim = dim;
        return rows;
    }

    /// The same over a copy of the values of another vector.
    template <class A>
        requires(!std::is_same_v<A, DefaultInitAllocator<T>>)
    static OwnedRows make(const std::vector<T, A>& data, std::size_t dim) {
        return make(PointStorage<T>(data.begin(), data.end()), dim);
    }

    /// Appends whole rows; fails when the length is not a multiple of dim.
    void push_rows(std::span<const T> rows) {
        if (rows.size() % dim != 0)
            panic("OwnedRows::push_rows length " + std::to_string(rows.size()) +
                  " is not a multiple of dim " + std::to_string(dim));
        if (rows.size() > data.max_size() - data.size()) panic("capacity overflow");
        data.insert(data.end(), rows.begin(), rows.end());
    }

    std::size_t n_rows() const { return data.size() / dim; }

    /// Coordinate k of row p. Only the flat position is checked, against the
    /// whole data: callers keep k below dim.
    T coord(std::size_t p, std::size_t k) const {
        const std::size_t pos = p * dim + k;
        if (pos >= data.size()) [[unlikely]]
            panic_index(data.size(), pos);
        return data[pos];
    }

    /// Unchecked pointer to the first coordinate of row p.
    const T* row(std::size_t p) const { return data.data() + p * dim; }
};

/// Borrowed row-major points: row p occupies data[p*dim .. p*dim + dim), of
/// which a build may use a prefix. The caller's array as a build reads it,
/// once, without copying it first.
template <class T>
struct RowsView {
    const T* data = nullptr;
    std::size_t rows = 0;
    /// Row length.
    std::size_t dim = 1;

    std::size_t n_rows() const { return rows; }

    /// Coordinate k of row p, checked as `OwnedRows::coord` is.
    T coord(std::size_t p, std::size_t k) const {
        const std::size_t pos = p * dim + k;
        if (pos >= rows * dim) [[unlikely]]
            panic_index(rows * dim, pos);
        return data[pos];
    }

    /// Unchecked pointer to the first coordinate of row p.
    const T* row(std::size_t p) const { return data + p * dim; }
};

}  // namespace quorbelin
