/*
 * Converts between NumPy arrays and the core's buffers in both directions. Inputs must be 1-D or
 * 2-D ndarrays of the tree's dtype. `as_points_2d` views them in place when they are C-contiguous
 * and aligned; otherwise `as_rows_2d` copies them into a vector, using block copies where strides
 * allow and element-wise memcpy elsewhere. For results, `into_pyarray` moves a vector onto the
 * heap and hands it to a container object that frees it on deallocation. It then makes that
 * container the base of a one-dimensional array over the vector's memory. `reshape_2d` and
 * `clear_writeable` adjust such arrays afterwards.
 */
#include "convert.hpp"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "numpy_api.hpp"

namespace quorbelin::convert {
namespace {

using numpy_api::take_pending_error_rendering;
using py::own;
using py::Ref;

// The numpy module, imported by the first `to_ndarray` call. It is then kept, and nothing here
// drops its reference.
PyObject* numpy_module = nullptr;

// Reads NumPy's internal struct directly, so the caller must already know that `array` is an
// ndarray.
PyArrayObject_fields* fields_of(PyObject* array) {
    return reinterpret_cast<PyArrayObject_fields*>(array);
}

bool is_ndarray(PyObject* object) { return PyObject_TypeCheck(object, numpy_api::array_type()) != 0; }

// Maps an element type to its NumPy type number. `tag` names the dtype in the mismatch message and
// is defined only for the float types, the only ones `checked_array` is instantiated with.
template <class T>
struct Element;
template <>
struct Element<float> {
    static constexpr int type_number = NPY_FLOAT;
    static constexpr const char* tag = "f32";
};
template <>
struct Element<double> {
    static constexpr int type_number = NPY_DOUBLE;
    static constexpr const char* tag = "f64";
};
template <>
struct Element<std::uint32_t> {
    static constexpr int type_number = NPY_UINT32;
};

// Copies element by element through memcpy, so neither alignment nor a positive stride is needed;
// a stride of 16 over doubles reads every other value. It also serves as the misaligned fallback
// of `append_block`, with a stride of sizeof(T).
template <class T>
void append_strided(std::vector<T>& out, const char* source, std::size_t count, npy_intp stride) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, source + static_cast<npy_intp>(i) * stride, sizeof value);
        out.push_back(value);
    }
}

// Appends `count` contiguous elements. NumPy allows unaligned buffers, which
// may not be read through a T pointer.
template <class T>
void append_block(std::vector<T>& out, const char* source, std::size_t count) {
    if (reinterpret_cast<std::uintptr_t>(source) % alignof(T) == 0) {
        const T* first = reinterpret_cast<const T*>(source);
        out.insert(out.end(), first, first + count);
        return;
    }
    append_strided(out, source, count, static_cast<npy_intp>(sizeof(T)));
}

// Room for the one copy of a caller's array. Its size is the caller's, so a
// copy that cannot be allocated says how large it would have been.
template <class T>
void reserve_copy(std::vector<T>& out, std::size_t count) {
    try {
        out.reserve(count);
    } catch (const std::bad_alloc&) {
        py::raise(PyExc_MemoryError, "cannot allocate a copy of " + std::to_string(count) +
                                         " values (" + std::to_string(count * sizeof(T)) +
                                         " bytes)");
    }
}

}  // namespace

// Returns numpy.asarray(object): an ndarray comes back itself, and other sequences are converted.
// The dtype is not checked here but later, by `checked_array`.
Ref to_ndarray(PyObject* object) {
    if (numpy_module == nullptr) {
        Ref imported = own(PyImport_ImportModule("numpy"));
        // The import can release the lock; a module stored meanwhile wins.
        if (numpy_module == nullptr) numpy_module = imported.release();
    }
    Ref asarray = own(PyObject_GetAttrString(numpy_module, "asarray"));
    return own(PyObject_CallFunctionObjArgs(asarray.get(), object, nullptr));
}

// Reports only the rank, read from the array's fields, without looking at the dtype.
std::uint64_t ndim(PyObject* object) {
    if (!is_ndarray(object)) py::raise(PyExc_ValueError, "expected a numpy array");
    return static_cast<std::uint64_t>(fields_of(object)->nd);
}

namespace {

// The checks of `as_rows_2d`, in its order; the array's fields once they pass.
template <class T>
const PyArrayObject_fields* checked_array(PyObject* object) {
    if (!is_ndarray(object)) py::raise(PyExc_ValueError, "expected a numpy array");
    const PyArrayObject_fields* array = fields_of(object);
    const int nd = array->nd;
    if (nd != 1 && nd != 2)
        py::raise(PyExc_ValueError,
                  "expected a 1-D or 2-D array, got " + std::to_string(nd) + "-D");

    // `wanted` is a new reference, dropped right after the comparison. Pointer identity settles
    // the common case before the fuller equivalence test runs.
    PyArray_Descr* wanted = numpy_api::descr_from_type(Element<T>::type_number);
    const bool same = array->descr == wanted || numpy_api::equiv_types(array->descr, wanted);
    Py_DECREF(reinterpret_cast<PyObject*>(wanted));
    if (!same)
        py::raise(PyExc_TypeError, std::string("array dtype does not match the tree's dtype (") +
                                       Element<T>::tag + ")");
    return array;
}

}  // namespace

template <class T>
Rows2d<T> as_rows_2d(PyObject* object) {
    const PyArrayObject_fields* array = checked_array<T>(object);
    const int nd = array->nd;
    constexpr auto item = static_cast<npy_intp>(sizeof(T));
    const char* base = array->data;
    Rows2d<T> out;
    // A 1-D array becomes a single row of `length` values. An empty one yields rows=1, cols=0 and
    // no data.
    if (nd == 1) {
        const npy_intp length = array->dimensions[0];
        const npy_intp stride = array->strides[0];
        out.rows = 1;
        out.cols = static_cast<std::uint64_t>(length);
        if (length == 0) return out;
        reserve_copy(out.data, static_cast<std::size_t>(length));
        // A single element, or a stride of exactly one item, is contiguous. Every other stride,
        // including a negative or zero one, is copied element by element.
        if (length == 1 || stride == item)
            append_block(out.data, base, static_cast<std::size_t>(length));
        else
            append_strided(out.data, base, static_cast<std::size_t>(length), stride);
        return out;
    }

    const npy_intp m = array->dimensions[0];
    const npy_intp d = array->dimensions[1];
    const npy_intp s0 = array->strides[0];
    const npy_intp s1 = array->strides[1];
    out.rows = static_cast<std::uint64_t>(m);
    out.cols = static_cast<std::uint64_t>(d);
    // An empty dimension returns the shape with no data, before anything is reserved.
    if (m == 0 || d == 0) return out;
    const auto total = static_cast<std::size_t>(m) * static_cast<std::size_t>(d);
    reserve_copy(out.data, total);
    // Fast path for C order: columns one item apart and rows d items apart, where a dimension of
    // length 1 may have any stride. For example, with m=3, d=2 and doubles, strides (16, 8) pass
    // and Fortran-order strides (8, 24) do not.
    if ((d == 1 || s1 == item) && (m == 1 || s0 == d * item)) {
        append_block(out.data, base, total);
        return out;
    }
    // Otherwise each row is copied on its own. It is copied as a block when its columns are
    // adjacent (a single column counts as adjacent), else element by element with stride s1.
    const bool rows_contiguous = s1 == item || d < 2;
    for (npy_intp i = 0; i < m; ++i) {
        const char* row = base + i * s0;
        if (rows_contiguous)
            append_block(out.data, row, static_cast<std::size_t>(d));
        else
            append_strided(out.data, row, static_cast<std::size_t>(d), s1);
    }
    return out;
}

template Rows2d<float> as_rows_2d<float>(PyObject*);
template Rows2d<double> as_rows_2d<double>(PyObject*);

// Borrows the caller's memory when the array is 2-D, non-empty, C-contiguous and aligned for T,
// returning that pointer with an empty copy. That view is only as good as the array's lifetime and
// contents. Any other input, 1-D arrays included, is copied, and the returned pointer is then
// null.
template <class T>
Points2d<T> as_points_2d(PyObject* object) {
    const PyArrayObject_fields* array = checked_array<T>(object);
    constexpr auto item = static_cast<npy_intp>(sizeof(T));
    if (array->nd == 2) {
        const npy_intp m = array->dimensions[0];
        const npy_intp d = array->dimensions[1];
        const bool contiguous = (d == 1 || array->strides[1] == item) &&
                                (m == 1 || array->strides[0] == d * item);
        const bool aligned = reinterpret_cast<std::uintptr_t>(array->data) % alignof(T) == 0;
        if (m > 0 && d > 0 && contiguous && aligned)
            return {{}, reinterpret_cast<const T*>(array->data), static_cast<std::uint64_t>(m),
                    static_cast<std::uint64_t>(d)};
    }
    Rows2d<T> copy = as_rows_2d<T>(object);
    const std::uint64_t rows = copy.rows;
    const std::uint64_t cols = copy.cols;
    return {std::move(copy), nullptr, rows, cols};
}

template Points2d<float> as_points_2d<float>(PyObject*);
template Points2d<double> as_points_2d<double>(PyObject*);

namespace {

// Owns a result buffer for as long as NumPy arrays look at it: the base
// object of every result array.
struct SliceContainer {
    // The Python object header comes first, so a SliceContainer pointer can be used as a PyObject
    // pointer.
    PyObject ob_base;
    void* owner;                  // the heap-allocated vector
    void (*drop)(void*) noexcept;  // frees it, knowing its element type
};

// Frees the buffer through the type-erased `drop`, then the object through the type's own tp_free,
// and last drops the type reference the instance held.
void slice_container_dealloc(PyObject* self) noexcept {
    auto* container = reinterpret_cast<SliceContainer*>(self);
    // Skips the buffer when none was attached.
    if (container->drop != nullptr) container->drop(container->owner);
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

PyType_Slot slice_container_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(slice_container_dealloc)},
    {0, nullptr},
};

// Not instantiable from Python: only this module knows what the buffer is.
// The type belongs to no module; "builtins." is what the interpreter reports
// for such a type, and a name without any module part would make type
// creation warn (an error under -W error).
PyType_Spec slice_container_spec = {
    "builtins.PySliceContainer",
    sizeof(SliceContainer),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slice_container_slots,
};

PyObject* slice_container_type = nullptr;

// One instantiation per vector type, so the container can delete its buffer with the right
// destructor while storing only a void pointer.
template <class V>
void drop_vector(void* owner) noexcept {
    delete static_cast<V*>(owner);
}

// Zero-length results still need a non-NULL data pointer: given NULL, NumPy
// would allocate (and own) a buffer of its own.
alignas(std::max_align_t) unsigned char empty_buffer[sizeof(std::max_align_t)];

// Ownership of the vector passes in order. The unique_ptr holds it until the container takes it,
// so any failure before that point frees it. After that, the container's dealloc frees it, and the
// array keeps the container alive as its base. The result is one writeable dimension of `length`
// items with item-sized strides.
template <class V>
Ref into_pyarray_of(V&& values) {
    using E = typename V::value_type;
    numpy_api::table();  // without NumPy nothing is allocated
    auto owner = std::make_unique<V>(std::move(values));
    const auto length = static_cast<npy_intp>(owner->size());
    void* data = owner->data() != nullptr ? static_cast<void*>(owner->data())
                                          : static_cast<void*>(empty_buffer);

    Ref container;
    try {
        Ref type = py::class_object(slice_container_type, slice_container_spec);
        auto* as_type = reinterpret_cast<PyTypeObject*>(type.get());
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(as_type, Py_tp_alloc));
        container = own(alloc(as_type, 0));
    } catch (const py::PythonError&) {
        // A Python error while making the container is not raised to the caller. It becomes a
        // panic that carries the rendered error.
        quorbelin::panic("Failed to create slice container: " + take_pending_error_rendering());
    }
    auto* slice = reinterpret_cast<SliceContainer*>(container.get());
    slice->owner = owner.release();
    slice->drop = drop_vector<V>;

    PyArray_Descr* descr;
    try {
        descr = numpy_api::descr_from_type(Element<E>::type_number);
    } catch (const py::PythonError&) {
        quorbelin::panic("Failed to create a result array: " + take_pending_error_rendering());
    }
    npy_intp dims[1] = {length};
    npy_intp strides[1] = {static_cast<npy_intp>(sizeof(E))};
    // Steals `descr`. NumPy derives contiguity and alignment itself.
    Ref array = Ref::steal(numpy_api::new_from_descr(descr, 1, dims, strides, data,
                                                     NPY_ARRAY_WRITEABLE));
    if (!array)  // `container` goes, and the buffer with it
        quorbelin::panic("Failed to create a result array: " + take_pending_error_rendering());
    // Steals the container reference, also on failure.
    if (numpy_api::set_base_object(reinterpret_cast<PyArrayObject*>(array.get()),
                                   container.release()) < 0)
        quorbelin::panic("Failed to create a result array: " + take_pending_error_rendering());
    // Up to here each failure either panics or hands the buffer to an object that frees it, so it
    // is never freed twice.
    return array;
}

}  // namespace

Ref into_pyarray(std::vector<float>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(std::vector<double>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(std::vector<std::uint32_t>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(UnsetVector<float>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(UnsetVector<double>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(UnsetVector<std::uint32_t>&& values) { return into_pyarray_of(std::move(values)); }

// Reshapes a flat result into rows × cols. For a contiguous 1-D result of 6 values reshaped to
// 2×3, row i holds values 3i to 3i+2.
Ref reshape_2d(PyObject* array, std::uint64_t rows, std::uint64_t cols) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyArray_Dims dims = {shape, 2};
    return own(numpy_api::newshape(reinterpret_cast<PyArrayObject*>(array), &dims, NPY_ANYORDER));
}

// Flips the flag on the array's fields in place, after which Python code can no longer write
// through this array.
void clear_writeable(PyObject* array) { fields_of(array)->flags &= ~NPY_ARRAY_WRITEABLE; }

}  // namespace quorbelin::convert
