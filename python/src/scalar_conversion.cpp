/*
 * Converts Python argument objects to C++ scalars through the interpreter's own C API, so error
 * types and texts match what the interpreter itself would raise. Each public converter runs its
 * work inside with_note, which catches PythonError, makes sure an exception is pending, appends a
 * note naming the parameter and rethrows. Ints are read directly or through __index__. Flags
 * accept only True, False or a NumPy boolean scalar. Text must be a str.
 */
#include "scalar_conversion.hpp"

#include <cstddef>
#include <string>

namespace quorbelin::py {
namespace {

// Adds "while processing '{name}'" to the pending exception. An interpreter
// whose exceptions take no notes makes add_note fail; that secondary error is
// dropped and the original propagates as it is.
void add_note(const char* name) noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched exception may not be normalized yet, with its value not yet an instance, so it is
    // normalized first to give an object whose add_note can be called.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        // Normalizing does not attach the traceback to the value; setting it here keeps the
        // traceback with the exception object itself.
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
        PyObject* result =
            note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
        // A failed note, whether add_note is missing or the text cannot be built, is cleared so
        // that the restore below puts back only the original exception.
        if (result == nullptr) PyErr_Clear();
        Py_XDECREF(result);
        Py_XDECREF(note);
    }
    // Hands all three references back to the interpreter; the pending exception is the original
    // one, now carrying its note when that succeeded.
    PyErr_Restore(type, value, traceback);
}

template <class Convert>
auto with_note(const char* name, Convert&& convert) {
    try {
        return std::forward<Convert>(convert)();
    } catch (const PythonError&) {
        // A PythonError thrown with nothing pending would leave no exception to annotate and a
        // NULL result without a cause, so a SystemError fills that gap.
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        add_note(name);
        throw;
    }
}

// int (and subclasses, bool included) directly; anything else through __index__.
Ref as_int(PyObject* value) {
    if (PyLong_Check(value)) return Ref::borrow(value);
    // Floats have no __index__, so 2.0 is refused here with the interpreter's TypeError.
    return own(PyNumber_Index(value));
}

[[noreturn]] void raise_not_instance(PyObject* object, const char* expected) {
    // None gets its own text, with no type name looked up.
    if (object == Py_None)
        raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    // %U below inserts this str object, the qualified type name.
    Ref name = own(PyType_GetQualName(Py_TYPE(object)));
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    throw PythonError{};
}

bool is_numpy_bool_type(PyTypeObject* type) {
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    // A type whose __module__ lookup fails counts as not NumPy; the lookup error is cleared so it
    // cannot leak into the TypeError that follows.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!same_name(module.get(), "numpy")) return false;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return same_name(name.get(), "bool_") || same_name(name.get(), "bool");
}

}  // namespace

std::uint64_t to_unsigned(PyObject* value, const char* name) {
    return with_note(name, [&] {
        Ref integer = as_int(value);
        const unsigned long long result = PyLong_AsUnsignedLongLong(integer.get());
        // An all-ones result is both 2^64-1 and the error value, so only PyErr_Occurred tells them
        // apart; for example -1 raises OverflowError here.
        if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw_python_error();
        return static_cast<std::uint64_t>(result);
    });
}

std::int64_t to_signed(PyObject* value, const char* name) {
    return with_note(name, [&] {
        Ref integer = as_int(value);
        const long long result = PyLong_AsLongLong(integer.get());
        // -1 is a legal result, so an error is recognized only when one is also pending.
        if (result == -1 && PyErr_Occurred()) throw_python_error();
        return static_cast<std::int64_t>(result);
    });
}

double to_float(PyObject* value, const char* name) {
    return with_note(name, [&] {
        const double result = PyFloat_AsDouble(value);
        // -1.0 is a legal value; the pending-error check separates it from a failure.
        if (result == -1.0 && PyErr_Occurred()) throw_python_error();
        return result;
    });
}

bool to_flag(PyObject* value, const char* name) {
    return with_note(name, [&] {
        if (value == Py_True) return true;
        if (value == Py_False) return false;
        PyTypeObject* type = Py_TYPE(value);
        // None and plain ints, 0 and 1 included, are refused here; only a NumPy boolean scalar
        // goes on to its type's __bool__.
        if (value == Py_None || !is_numpy_bool_type(type)) raise_not_instance(value, "bool");
        PyObject* type_object = reinterpret_cast<PyObject*>(type);
        // __bool__ is read from the type and bound by hand through __get__, so the type's method
        // is called rather than any attribute on the instance.
        Ref method = Ref::steal(PyObject_GetAttrString(type_object, "__bool__"));
        if (!method) {
            // Any error other than a missing attribute propagates unchanged; a missing __bool__
            // becomes a TypeError.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                         type_object);
            throw PythonError{};
        }
        Ref bound = own(PyObject_CallMethod(method.get(), "__get__", "OO", value, type_object));
        Ref result = own(PyObject_CallNoArgs(bound.get()));
        // The result must be exactly True or False; anything else is reported as not a bool.
        if (result.get() == Py_True) return true;
        if (result.get() == Py_False) return false;
        raise_not_instance(result.get(), "bool");
    });
}

std::string to_text(PyObject* value, const char* name) {
    return with_note(name, [&] {
        if (!PyUnicode_Check(value)) raise_not_instance(value, "str");
        Py_ssize_t size = 0;
        // size counts UTF-8 bytes, so embedded NUL characters survive the copy into the
        // std::string.
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (utf8 == nullptr) throw_python_error();
        return std::string(utf8, static_cast<std::size_t>(size));
    });
}

}  // namespace quorbelin::py
