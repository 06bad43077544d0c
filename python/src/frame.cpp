/*
 * Provides the machinery each entry point relies on: raising Python errors as C++ exceptions,
 * turning C++ exceptions back into a pending Python error, binding arguments, converting scalars,
 * and creating types. A failing step sets the interpreter's error indicator and throws an empty
 * PythonError. set_python_error_from_exception maps whatever reaches the boundary onto the
 * indicator. bind places positional and keyword arguments into slots following a
 * FunctionDescription, after which the to_* converters turn each slot into a C++ value and mark
 * their failures with the parameter's name. All of this expects the interpreter lock to be held.
 */
#include "frame.hpp"

#include <stdexcept>
#include <vector>

namespace quorbelin::py {

// Called after a C-API call has signalled failure. It makes sure an exception is pending before
// unwinding, so the caller never sees a null result with no error set.
void throw_python_error() {
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PythonError{};
}

// PythonError carries nothing: the message lives only in the interpreter's error indicator.
void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

// If the str cannot be made (no memory, or message bytes that are not valid UTF-8), that error
// stays pending and is thrown instead of the requested type.
void raise(PyObject* type, const std::string& message) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(),
                                                      static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
    throw PythonError{};
}

// Creates the PanicException type on first use, with BaseException as its base. On failure it
// returns null with the error pending, and a later call tries again.
PyObject* panic_exception_type() noexcept {
    static PyObject* cached = nullptr;
    if (cached != nullptr) return cached;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "pyo3_runtime.PanicException",
        "An internal invariant of quorbelin failed; the argument is the failure's message.\n\n"
        "Derives from BaseException so that `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    if (cached == nullptr) {
        cached = created;
    } else {
        Py_DECREF(created);  // someone filled the cell meanwhile; the first one stays
    }
    return cached;
}

namespace {

// Whenever it returns early, the error from creating the type or the text is left pending. So some
// exception is always set.
void raise_panic(const std::string& message) noexcept {
    // The panic replaces whatever the failing code left pending.
    PyErr_Clear();
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    // Messages come from C++ text, which need not be valid UTF-8.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);  // a str value becomes the only argument
    Py_DECREF(text);
}

}  // namespace

// Must run inside a catch handler: the bare throw rethrows the active exception, and with none
// active the program terminates. Handlers are tried in order, so the specific types come before
// std::exception.
void set_python_error_from_exception() noexcept {
    try {
        try {
            throw;
        } catch (const PythonError&) {
            // A PythonError normally means the indicator is already set. It is only filled here if
            // something threw one without setting it.
            if (PyErr_Occurred() == nullptr)
                PyErr_SetString(PyExc_SystemError,
                                "attempted to fetch exception but none was set");
        } catch (const BorrowError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const Panic& e) {
            raise_panic(e.message());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::length_error&) {
            // std::length_error comes from containers asked to exceed their maximum size, so it is
            // reported like an allocation failure.
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            // Not one of ours: report it like any internal failure.
            try {
                // panic throws the Panic caught just below, so foreign exceptions get the same
                // message path as internal ones.
                quorbelin::panic(std::string("unexpected C++ exception: ") + e.what());
            } catch (const Panic& p) {
                raise_panic(p.message());
            }
        } catch (...) {
            try {
                quorbelin::panic("unexpected C++ exception of unknown type");
            } catch (const Panic& p) {
                raise_panic(p.message());
            }
        }
    } catch (...) {
        // Only allocation can fail in the handlers above.
        PyErr_NoMemory();
    }
}

namespace {

// Example: "DynamicKDTree.add_points()".
std::string qualified_name(const FunctionDescription& d) {
    return std::string(d.class_name) + "." + d.method_name + "()";
}

// A key that is not a str never matches, so it ends as an "unexpected keyword argument" error.
bool same_name(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

[[noreturn]] void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

}  // namespace

// Examples: ['a'] gives 'a'; ['a','b'] gives 'a' and 'b'; ['a','b','c'] gives 'a', 'b', and 'c'.
std::string join_quoted_names(std::span<const char* const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// Fills slots from positional arguments, then from keywords. A slot left empty means the argument
// was not given. The caller supplies the default, and only the first d.required slots must be
// filled. The messages follow the wording of CPython's own argument errors.
void bind(const FunctionDescription& d, PyObject* args, PyObject* kwargs, std::span<Ref> slots) {
    const std::size_t p = d.parameters.size();
    if (slots.size() != p)
        panic_assert_eq("binding slots must match the parameters", std::to_string(slots.size()),
                        std::to_string(p));

    // A negative size means args is not a tuple, and the error is already pending.
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) throw_python_error();
    const auto n = static_cast<std::size_t>(given);
    // Example: five parameters, one required, six given gives "takes from 1 to 5 positional
    // arguments but 6 were given".
    if (n > p) {
        const char* verb = n == 1 ? "was" : "were";
        if (d.required == p)
            raise_type_error(qualified_name(d) + " takes " + std::to_string(p) +
                             " positional arguments but " + std::to_string(n) + " " + verb +
                             " given");
        raise_type_error(qualified_name(d) + " takes from " + std::to_string(d.required) + " to " +
                         std::to_string(p) + " positional arguments but " + std::to_string(n) +
                         " " + verb + " given");
    }
    for (std::size_t i = 0; i < n; ++i)
        slots[i] = Ref::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));

    if (kwargs != nullptr) {
        std::vector<const char*> positional_only_by_keyword;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Each key is matched by a linear search over the parameter names. An unknown keyword
        // stops binding at once.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            std::size_t index = 0;
            while (index < p && !same_name(key, d.parameters[index])) ++index;
            if (index == p) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             qualified_name(d).c_str(), key);
                throw PythonError{};
            }
            // Positional-only names given by keyword are collected rather than raised one at a
            // time, so a single error lists them all. They never fill a slot.
            if (index < d.positional_only) {
                positional_only_by_keyword.push_back(d.parameters[index]);
                continue;
            }
            // A dict cannot repeat a key, so a filled slot here can only come from a positional
            // argument.
            if (slots[index])
                raise_type_error(qualified_name(d) + " got multiple values for argument '" +
                                 d.parameters[index] + "'");
            slots[index] = Ref::borrow(value);
        }
        if (!positional_only_by_keyword.empty())
            raise_type_error(qualified_name(d) +
                             " got some positional-only arguments passed as keyword arguments: " +
                             join_quoted_names(positional_only_by_keyword));
    }

    // Every missing required name is gathered so the message can list them together, e.g. "missing
    // 2 required positional arguments: 'x' and 'r'".
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < d.required; ++i)
        if (!slots[i]) missing.push_back(d.parameters[i]);
    if (!missing.empty())
        raise_type_error(qualified_name(d) + " missing " + std::to_string(missing.size()) +
                         " required positional " +
                         (missing.size() == 1 ? "argument" : "arguments") + ": " +
                         join_quoted_names(missing));
}

namespace {

// Adds "while processing '{name}'" to the pending exception. An interpreter
// whose exceptions take no notes makes add_note fail; that secondary error is
// dropped and the original propagates as it is.
void add_note(const char* name) noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Normalizing guarantees value is an exception instance, which add_note can be called on.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        // Puts the traceback back on the instance so it is not lost when the exception is
        // restored.
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
        PyObject* result =
            note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
        // Drops only a failure of add_note itself. The original exception is then restored just
        // below.
        if (result == nullptr) PyErr_Clear();
        Py_XDECREF(result);
        Py_XDECREF(note);
    }
    PyErr_Restore(type, value, traceback);
}

// Only a PythonError gets the note; any other C++ exception passes through untouched.
template <class Convert>
auto with_note(const char* name, Convert&& convert) {
    try {
        return std::forward<Convert>(convert)();
    } catch (const PythonError&) {
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        add_note(name);
        throw;
    }
}

// int (and subclasses, bool included) directly; anything else through __index__.
Ref as_int(PyObject* value) {
    // bool is an int subclass, so True binds as 1 here.
    if (PyLong_Check(value)) return Ref::borrow(value);
    return own(PyNumber_Index(value));
}

[[noreturn]] void raise_not_instance(PyObject* object, const char* expected) {
    if (object == Py_None)
        raise_type_error(std::string("'None' is not an instance of '") + expected + "'");
    // Example: "'float' object is not an instance of 'str'".
    Ref name = own(PyType_GetQualName(Py_TYPE(object)));
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    throw PythonError{};
}

// Recognizes NumPy's boolean scalar type by module "numpy" and type name bool_ or bool. Any failed
// lookup counts as not a NumPy bool.
bool is_numpy_bool_type(PyTypeObject* type) {
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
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

// 2**64-1 is a valid result but also the error sentinel, so PyErr_Occurred tells the two apart.
// Negative values raise OverflowError.
std::uint64_t to_unsigned(PyObject* value, const char* name) {
    return with_note(name, [&] {
        Ref integer = as_int(value);
        const unsigned long long result = PyLong_AsUnsignedLongLong(integer.get());
        if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw_python_error();
        return static_cast<std::uint64_t>(result);
    });
}

std::int64_t to_signed(PyObject* value, const char* name) {
    return with_note(name, [&] {
        Ref integer = as_int(value);
        const long long result = PyLong_AsLongLong(integer.get());
        // -1 is a valid value, so only a pending error means failure.
        if (result == -1 && PyErr_Occurred()) throw_python_error();
        return static_cast<std::int64_t>(result);
    });
}

double to_float(PyObject* value, const char* name) {
    return with_note(name, [&] {
        // Accepts float, int and any object PyFloat_AsDouble can convert. A real -1.0 is told from
        // failure by PyErr_Occurred.
        const double result = PyFloat_AsDouble(value);
        if (result == -1.0 && PyErr_Occurred()) throw_python_error();
        return result;
    });
}

// Accepts only True, False and NumPy bools. An int such as 1 is refused with "'int' object is not
// an instance of 'bool'".
bool to_flag(PyObject* value, const char* name) {
    return with_note(name, [&] {
        if (value == Py_True) return true;
        if (value == Py_False) return false;
        PyTypeObject* type = Py_TYPE(value);
        if (value == Py_None || !is_numpy_bool_type(type)) raise_not_instance(value, "bool");
        PyObject* type_object = reinterpret_cast<PyObject*>(type);
        Ref method = Ref::steal(PyObject_GetAttrString(type_object, "__bool__"));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                         type_object);
            throw PythonError{};
        }
        // The type's __bool__ is bound through __get__ and called, so any __bool__ on the instance
        // itself is ignored. A result other than True or False is refused.
        Ref bound = own(PyObject_CallMethod(method.get(), "__get__", "OO", value, type_object));
        Ref result = own(PyObject_CallNoArgs(bound.get()));
        if (result.get() == Py_True) return true;
        if (result.get() == Py_False) return false;
        raise_not_instance(result.get(), "bool");
    });
}

std::string to_text(PyObject* value, const char* name) {
    return with_note(name, [&] {
        // Only str and its subclasses are accepted. Bytes are refused here.
        if (!PyUnicode_Check(value)) raise_not_instance(value, "str");
        Py_ssize_t size = 0;
        // Fails for a str holding lone surrogates. The size counts embedded NUL characters, which
        // the std::string keeps.
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (utf8 == nullptr) throw_python_error();
        return std::string(utf8, static_cast<std::size_t>(size));
    });
}

// Calls object's tp_new slot directly with no arguments, so no __init__ runs. It returns a new
// reference.
PyObject* allocate_object(PyTypeObject* type) {
    auto object_new =
        reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    Ref no_args = own(PyTuple_New(0));
    return own(object_new(type, no_args.get(), nullptr)).release();
}

// The second check keeps the first stored type if the cache was filled during PyType_FromSpec. The
// cache keeps its reference forever, and each caller gets its own Ref.
Ref class_object(PyObject*& cache, PyType_Spec& spec) {
    if (cache == nullptr) {
        Ref created = own(PyType_FromSpec(&spec));
        if (cache == nullptr) cache = created.release();
    }
    return Ref::borrow(cache);
}

}  // namespace quorbelin::py
