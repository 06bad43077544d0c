#include "convert.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace quorbelin::convert {
namespace {

using py::own;
using py::Ref;

// Positions in NumPy's C-API table (stable across NumPy 1.x and 2.x).
enum ApiSlot : std::size_t {
    GET_NDARRAY_C_VERSION = 0,
    ARRAY_TYPE = 2,
    DESCR_FROM_TYPE = 45,
    NEW_FROM_DESCR = 94,
    NEWSHAPE = 135,
    EQUIV_TYPES = 182,
    GET_ENDIANNESS = 210,
    GET_NDARRAY_C_FEATURE_VERSION = 211,
    SET_BASE_OBJECT = 282,
};

// The newest ABI and the oldest C-API feature level this module can work with.
constexpr unsigned SUPPORTED_ABI_VERSION = 0x2000000;
constexpr unsigned REQUIRED_FEATURE_VERSION = 0xC;

PyObject* numpy_module = nullptr;
void** api_table = nullptr;
std::string core_module_name;  // "numpy._core.multiarray" or "numpy.core.multiarray"

std::string repr_or_placeholder(PyObject* object) {
    if (object == nullptr) return "None";
    Ref text = Ref::steal(PyObject_Repr(object));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unrepresentable>";
    }
    return utf8;
}

std::string format_traceback(PyObject* traceback) {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback))
                       : Ref();
    Ref empty = lines ? Ref::steal(PyUnicode_FromString("")) : Ref();
    Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return repr_or_placeholder(traceback);
    }
    std::string text = utf8;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Takes the pending error and renders its type, value and traceback.
std::string take_pending_error_rendering() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref = Ref::steal(type);
    Ref value_ref = Ref::steal(value);
    Ref traceback_ref = Ref::steal(traceback);
    std::string text = "type " + repr_or_placeholder(type) + ", value " +
                       repr_or_placeholder(value) + ", traceback ";
    if (traceback != nullptr) {
        text += '\n';
        text += format_traceback(traceback);
    } else {
        text += "None";
    }
    return text;
}

const std::string& choose_core_module() {
    if (core_module_name.empty()) {
        Ref numpy = own(PyImport_ImportModule("numpy"));
        Ref version = own(PyObject_GetAttrString(numpy.get(), "__version__"));
        Ref lib = own(PyImport_ImportModule("numpy.lib"));
        Ref parsed = own(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
        Ref major_object = own(PyObject_GetAttrString(parsed.get(), "major"));
        const unsigned long major = PyLong_AsUnsignedLong(major_object.get());
        if (major == static_cast<unsigned long>(-1) && PyErr_Occurred()) py::throw_python_error();
        if (major > 0xFF) py::raise(PyExc_OverflowError, "NumPy major version does not fit in 8 bits");
        core_module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    }
    return core_module_name;
}

template <class R>
R call_slot(void** table, ApiSlot slot) {
    return reinterpret_cast<R (*)()>(table[slot])();
}

// Imports the table and checks it; throws PythonError with the cause set.
void** load_api_table() {
    Ref module = own(PyImport_ImportModule(choose_core_module().c_str()));
    Ref capsule = own(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) {
        Ref name = own(PyType_GetQualName(Py_TYPE(capsule.get())));
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'PyCapsule'", name.get());
        throw py::PythonError{};
    }
    const char* capsule_name = PyCapsule_GetName(capsule.get());
    if (capsule_name == nullptr && PyErr_Occurred()) py::throw_python_error();
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), capsule_name));
    if (table == nullptr) py::throw_python_error();

    const unsigned abi = call_slot<unsigned>(table, GET_NDARRAY_C_VERSION);
    if (abi > SUPPORTED_ABI_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     SUPPORTED_ABI_VERSION, abi);
        throw py::PythonError{};
    }
    const unsigned feature = call_slot<unsigned>(table, GET_NDARRAY_C_FEATURE_VERSION);
    if (feature < REQUIRED_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy 1.15) but the "
                     "running NumPy has C-API version 0x%x",
                     REQUIRED_FEATURE_VERSION, feature);
        throw py::PythonError{};
    }
    if (call_slot<int>(table, GET_ENDIANNESS) != NPY_CPU_LITTLE)
        py::raise(PyExc_RuntimeError,
                  "module compiled as little endian, but detected different endianness at runtime");
    return table;
}

// The table, loaded on first use. A failed load is not remembered: the next
// use tries again.
void** api() {
    if (api_table != nullptr) return api_table;
    void** loaded = nullptr;
    try {
        loaded = load_api_table();
    } catch (const py::PythonError&) {
        quorbelin::panic("Failed to access NumPy array API capsule: " +
                         take_pending_error_rendering());
    }
    if (api_table == nullptr) api_table = loaded;
    return api_table;
}

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(api()[ARRAY_TYPE]); }

PyArray_Descr* descr_from_type(int type_number) {
    auto f = reinterpret_cast<PyArray_Descr* (*)(int)>(api()[DESCR_FROM_TYPE]);
    PyArray_Descr* descr = f(type_number);
    if (descr == nullptr) py::throw_python_error();
    return descr;
}

bool equiv_types(PyArray_Descr* a, PyArray_Descr* b) {
    auto f = reinterpret_cast<unsigned char (*)(PyArray_Descr*, PyArray_Descr*)>(api()[EQUIV_TYPES]);
    return f(a, b) != 0;
}

PyArrayObject_fields* fields_of(PyObject* array) {
    return reinterpret_cast<PyArrayObject_fields*>(array);
}

bool is_ndarray(PyObject* object) { return PyObject_TypeCheck(object, array_type()) != 0; }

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

}  // namespace

Ref to_ndarray(PyObject* object) {
    if (numpy_module == nullptr) {
        Ref imported = own(PyImport_ImportModule("numpy"));
        // The import can release the lock; a module stored meanwhile wins.
        if (numpy_module == nullptr) numpy_module = imported.release();
    }
    Ref asarray = own(PyObject_GetAttrString(numpy_module, "asarray"));
    return own(PyObject_CallFunctionObjArgs(asarray.get(), object, nullptr));
}

std::uint64_t ndim(PyObject* object) {
    if (!is_ndarray(object)) py::raise(PyExc_ValueError, "expected a numpy array");
    return static_cast<std::uint64_t>(fields_of(object)->nd);
}

template <class T>
Rows2d<T> as_rows_2d(PyObject* object) {
    if (!is_ndarray(object)) py::raise(PyExc_ValueError, "expected a numpy array");
    const PyArrayObject_fields* array = fields_of(object);
    const int nd = array->nd;
    if (nd != 1 && nd != 2)
        py::raise(PyExc_ValueError,
                  "expected a 1-D or 2-D array, got " + std::to_string(nd) + "-D");

    PyArray_Descr* wanted = descr_from_type(Element<T>::type_number);
    const bool same = array->descr == wanted || equiv_types(array->descr, wanted);
    Py_DECREF(reinterpret_cast<PyObject*>(wanted));
    if (!same)
        py::raise(PyExc_TypeError, std::string("array dtype does not match the tree's dtype (") +
                                       Element<T>::tag + ")");

    constexpr auto item = static_cast<npy_intp>(sizeof(T));
    const char* base = array->data;
    Rows2d<T> out;
    if (nd == 1) {
        const npy_intp length = array->dimensions[0];
        const npy_intp stride = array->strides[0];
        out.rows = 1;
        out.cols = static_cast<std::uint64_t>(length);
        if (length == 0) return out;
        out.data.reserve(static_cast<std::size_t>(length));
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
    if (m == 0 || d == 0) return out;
    const auto total = static_cast<std::size_t>(m) * static_cast<std::size_t>(d);
    out.data.reserve(total);
    if ((d == 1 || s1 == item) && (m == 1 || s0 == d * item)) {
        append_block(out.data, base, total);
        return out;
    }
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

namespace {

// Owns a result buffer for as long as NumPy arrays look at it: the base
// object of every result array.
struct SliceContainer {
    PyObject ob_base;
    void* owner;                  // the heap-allocated vector
    void (*drop)(void*) noexcept;  // frees it, knowing its element type
};

void slice_container_dealloc(PyObject* self) noexcept {
    auto* container = reinterpret_cast<SliceContainer*>(self);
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

template <class E>
void drop_vector(void* owner) noexcept {
    delete static_cast<std::vector<E>*>(owner);
}

// Zero-length results still need a non-NULL data pointer: given NULL, NumPy
// would allocate (and own) a buffer of its own.
alignas(std::max_align_t) unsigned char empty_buffer[sizeof(std::max_align_t)];

template <class E>
Ref into_pyarray_of(std::vector<E>&& values) {
    void** table = api();
    auto owner = std::make_unique<std::vector<E>>(std::move(values));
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
        quorbelin::panic("Failed to create slice container: " + take_pending_error_rendering());
    }
    auto* slice = reinterpret_cast<SliceContainer*>(container.get());
    slice->owner = owner.release();
    slice->drop = drop_vector<E>;

    PyArray_Descr* descr;
    try {
        descr = descr_from_type(Element<E>::type_number);
    } catch (const py::PythonError&) {
        quorbelin::panic("Failed to create a result array: " + take_pending_error_rendering());
    }
    npy_intp dims[1] = {length};
    npy_intp strides[1] = {static_cast<npy_intp>(sizeof(E))};
    auto new_from_descr =
        reinterpret_cast<PyObject* (*)(PyTypeObject*, PyArray_Descr*, int, const npy_intp*,
                                       const npy_intp*, void*, int, PyObject*)>(
            table[NEW_FROM_DESCR]);
    // Steals `descr`. NumPy derives contiguity and alignment itself.
    Ref array = Ref::steal(new_from_descr(static_cast<PyTypeObject*>(table[ARRAY_TYPE]), descr, 1,
                                          dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
    if (!array)  // `container` goes, and the buffer with it
        quorbelin::panic("Failed to create a result array: " + take_pending_error_rendering());
    auto set_base = reinterpret_cast<int (*)(PyArrayObject*, PyObject*)>(table[SET_BASE_OBJECT]);
    // Steals the container reference, also on failure.
    if (set_base(reinterpret_cast<PyArrayObject*>(array.get()), container.release()) < 0)
        quorbelin::panic("Failed to create a result array: " + take_pending_error_rendering());
    return array;
}

}  // namespace

Ref into_pyarray(std::vector<float>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(std::vector<double>&& values) { return into_pyarray_of(std::move(values)); }
Ref into_pyarray(std::vector<std::uint32_t>&& values) { return into_pyarray_of(std::move(values)); }

Ref reshape_2d(PyObject* array, std::uint64_t rows, std::uint64_t cols) {
    auto newshape = reinterpret_cast<PyObject* (*)(PyArrayObject*, PyArray_Dims*, NPY_ORDER)>(
        api()[NEWSHAPE]);
    npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyArray_Dims dims = {shape, 2};
    return own(newshape(reinterpret_cast<PyArrayObject*>(array), &dims, NPY_ANYORDER));
}

void clear_writeable(PyObject* array) { fields_of(array)->flags &= ~NPY_ARRAY_WRITEABLE; }

}  // namespace quorbelin::convert
