#pragma once
// Arrays across the Python boundary. Inputs are copied exactly once into
// owned row-major vectors, never cast to another element type; results are
// owned vectors handed to NumPy without a copy. Everything here runs with the
// interpreter lock held. NumPy's functions come from its C-API table
// (numpy_api.hpp); array fields are read through the struct layout of NumPy's
// headers.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "data_source.hpp"
#include "frame.hpp"

namespace quorbelin::convert {

/// An owned row-major copy: row p is data[p*cols, p*cols + cols).
template <class T>
struct Rows2d {
    std::vector<T> data;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

/// numpy.asarray(object): NumPy is imported on first use and kept; `asarray`
/// is looked up on every call. NumPy's errors pass through unchanged.
py::Ref to_ndarray(PyObject* object);

/// Number of dimensions of a NumPy array (or subclass), else ValueError
/// "expected a numpy array".
std::uint64_t ndim(PyObject* object);

/// Copies a 1-D (one row) or 2-D array of exactly T's element type (float or
/// double; a byte-swapped array does not qualify) into row-major order,
/// whatever its strides. Errors, in order: ValueError "expected a numpy
/// array", ValueError "expected a 1-D or 2-D array, got {}-D", TypeError
/// "array dtype does not match the tree's dtype (f32|f64)".
template <class T>
Rows2d<T> as_rows_2d(PyObject* object);

/// The points of a 2-D array as `as_rows_2d` accepts it (same checks, same
/// errors): its own buffer, borrowed, when it is C-contiguous and aligned (no
/// copy: `data` is valid while the array lives and the lock is held), else the
/// copy of `as_rows_2d`.
template <class T>
struct Points2d {
    Rows2d<T> copy;
    const T* borrowed = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    const T* data() const { return borrowed != nullptr ? borrowed : copy.data.data(); }
    /// Frees the copy, if any; `data` is not to be read afterwards.
    void release() { std::vector<T>().swap(copy.data); }
};

template <class T>
Points2d<T> as_points_2d(PyObject* object);

/// A vector whose new elements of a trivial type are left unset, for buffers
/// that are filled in full afterwards: a batch's result slots are filled by
/// the worker that searches each row, which so also takes the buffer's first
/// page faults, in parallel, instead of the calling thread.
template <class E>
using UnsetVector = std::vector<E, DefaultInitAllocator<E>>;

/// A writeable 1-D array over the vector's own buffer (no copy). Its base is
/// a PySliceContainer that frees the buffer with the last view. A failure is
/// an internal failure (Panic).
py::Ref into_pyarray(std::vector<float>&& values);
py::Ref into_pyarray(std::vector<double>&& values);
py::Ref into_pyarray(std::vector<std::uint32_t>&& values);
py::Ref into_pyarray(UnsetVector<float>&& values);
py::Ref into_pyarray(UnsetVector<double>&& values);
py::Ref into_pyarray(UnsetVector<std::uint32_t>&& values);

/// A (rows, cols) view of a 1-D result array; NumPy's error on failure.
py::Ref reshape_2d(PyObject* array, std::uint64_t rows, std::uint64_t cols);

/// Clears NPY_ARRAY_WRITEABLE on an array this module just created.
void clear_writeable(PyObject* array);

}  // namespace quorbelin::convert
