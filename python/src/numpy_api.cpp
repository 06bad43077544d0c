/*
 * Reaches NumPy's C API without linking NumPy. On first use, the array-API table is fetched from
 * the `_ARRAY_API` capsule of NumPy's core multiarray module, checked against the ABI, feature
 * level and endianness this module expects, and kept in a file-level pointer. Each exported
 * wrapper casts one table slot to its C signature and calls it, so any of them can trigger that
 * load. The core module's name depends on NumPy's major version, which is parsed once and also
 * kept. A failed load panics with a rendering of the Python error that caused it.
 */
#include "numpy_api.hpp"

#include <cstddef>
#include <string>

namespace quorbelin::numpy_api {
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

// Written only by table() and only while still null, so the first successful load stays for the
// process.
void** api_table = nullptr;
std::string core_module_name;  // "numpy._core.multiarray" or "numpy.core.multiarray"

// Never fails. A null object reads as "None", and a repr that fails or cannot be encoded as UTF-8
// becomes a placeholder once its error is cleared, so rendering one error leaves no other pending.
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

// Each step runs only if the one before it succeeded. Any failure along the chain clears its error
// and falls back to the traceback's repr; on success, trailing newlines are stripped from the
// joined text.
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

// For example, a version of "2.1.0" gives major 2 and numpy._core.multiarray, while "1.26.4" gives
// numpy.core.multiarray; the name is computed only while none has been chosen.
const std::string& choose_core_module() {
    if (core_module_name.empty()) {
        Ref numpy = own(PyImport_ImportModule("numpy"));
        Ref version = own(PyObject_GetAttrString(numpy.get(), "__version__"));
        Ref lib = own(PyImport_ImportModule("numpy.lib"));
        Ref parsed = own(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
        Ref major_object = own(PyObject_GetAttrString(parsed.get(), "major"));
        const unsigned long major = PyLong_AsUnsignedLong(major_object.get());
        // The all-ones value is also a legal result, so it counts as an error only when one is
        // pending.
        if (major == static_cast<unsigned long>(-1) && PyErr_Occurred()) py::throw_python_error();
        if (major > 0xFF) py::raise(PyExc_OverflowError, "NumPy major version does not fit in 8 bits");
        core_module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    }
    return core_module_name;
}

// Only for slots that take no arguments: the version and endianness queries.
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
    // The capsule is opened with whatever name it carries, so the pointer lookup cannot fail on a
    // name mismatch; a null name is an error only if one was set.
    const char* capsule_name = PyCapsule_GetName(capsule.get());
    if (capsule_name == nullptr && PyErr_Occurred()) py::throw_python_error();
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), capsule_name));
    if (table == nullptr) py::throw_python_error();

    const unsigned abi = call_slot<unsigned>(table, GET_NDARRAY_C_VERSION);
    // Only a newer ABI than this module knows is refused; equal or older ABIs pass.
    if (abi > SUPPORTED_ABI_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     SUPPORTED_ABI_VERSION, abi);
        throw py::PythonError{};
    }
    const unsigned feature = call_slot<unsigned>(table, GET_NDARRAY_C_FEATURE_VERSION);
    // Any feature level at or above the required one passes.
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

}  // namespace

// The error is normalized before rendering, so the value is an exception instance, and the three
// Refs drop the fetched references on return. With no error pending, the text reads "type None,
// value None, traceback None".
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

// The table, loaded on first use. A failed load is not remembered: the next
// use tries again.
void** table() {
    if (api_table != nullptr) return api_table;
    void** loaded = nullptr;
    // Only Python errors become a panic, whose message carries the rendered cause; other
    // exceptions pass through unchanged, and api_table stays null either way.
    try {
        loaded = load_api_table();
    } catch (const py::PythonError&) {
        quorbelin::panic("Failed to access NumPy array API capsule: " +
                         take_pending_error_rendering());
    }
    // Re-checked after the load, so a table stored meanwhile is kept rather than replaced.
    if (api_table == nullptr) api_table = loaded;
    return api_table;
}

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(table()[ARRAY_TYPE]); }

PyArray_Descr* descr_from_type(int type_number) {
    auto f = reinterpret_cast<PyArray_Descr* (*)(int)>(table()[DESCR_FROM_TYPE]);
    PyArray_Descr* descr = f(type_number);
    if (descr == nullptr) py::throw_python_error();
    return descr;
}

// NumPy answers with a byte; any non-zero value counts as equivalent.
bool equiv_types(PyArray_Descr* a, PyArray_Descr* b) {
    auto f = reinterpret_cast<unsigned char (*)(PyArray_Descr*, PyArray_Descr*)>(table()[EQUIV_TYPES]);
    return f(a, b) != 0;
}

PyObject* new_from_descr(PyArray_Descr* descr, int nd, const npy_intp* dims,
                         const npy_intp* strides, void* data, int flags) {
    auto f = reinterpret_cast<PyObject* (*)(PyTypeObject*, PyArray_Descr*, int, const npy_intp*,
                                            const npy_intp*, void*, int, PyObject*)>(
        table()[NEW_FROM_DESCR]);
    // Always creates the base ndarray type, never a subclass, with a null final argument; a null
    // result is returned to the caller unchecked.
    return f(array_type(), descr, nd, dims, strides, data, flags, nullptr);
}

// Hands back NumPy's status instead of throwing, unlike descr_from_type.
int set_base_object(PyArrayObject* array, PyObject* base) {
    auto f = reinterpret_cast<int (*)(PyArrayObject*, PyObject*)>(table()[SET_BASE_OBJECT]);
    return f(array, base);
}

// A null result is left to the caller, as in new_from_descr.
PyObject* newshape(PyArrayObject* array, PyArray_Dims* dims, NPY_ORDER order) {
    auto f = reinterpret_cast<PyObject* (*)(PyArrayObject*, PyArray_Dims*, NPY_ORDER)>(
        table()[NEWSHAPE]);
    return f(array, dims, order);
}

}  // namespace quorbelin::numpy_api
