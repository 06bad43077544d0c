// _quorbelin_testing: a test-only extension (built with the tests, never
// installed) that reaches the boundary code directly: array conversion,
// result arrays, argument binding, scalar conversion, the exception
// translation and the released-lock section, inside which a test can hold a
// real call. It links the same boundary library as quorbelin, so it holds its
// own copies of the process-wide caches (NumPy table, PanicException, class
// objects) and of the parking hook; calls parked must use this module's own
// classes (`tree_class`).

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "argument_binding.hpp"
#include "convert.hpp"
#include "dynamic_tree.hpp"
#include "frame.hpp"
#include "pool.hpp"
#include "scalar_conversion.hpp"
#include "static_tree.hpp"

namespace quorbelin::py {
namespace {

std::string_view text_arg(PyObject* object) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, static_cast<std::size_t>(size)};
}

template <class T>
Ref rows_tuple(convert::Rows2d<T>&& rows) {
    Ref values = own(PyList_New(static_cast<Py_ssize_t>(rows.data.size())));
    for (std::size_t i = 0; i < rows.data.size(); ++i)
        PyList_SetItem(values.get(), static_cast<Py_ssize_t>(i),
                       own(PyFloat_FromDouble(rows.data[i])).release());
    return own(Py_BuildValue("(OKK)", values.get(), static_cast<unsigned long long>(rows.rows),
                             static_cast<unsigned long long>(rows.cols)));
}

// to_ndarray(object) -> numpy.asarray(object)
PyObject* to_ndarray(PyObject*, PyObject* object) {
    return boundary([&] { return convert::to_ndarray(object).release(); });
}

// ndim(object) -> int
PyObject* ndim(PyObject*, PyObject* object) {
    return boundary([&] { return own(PyLong_FromUnsignedLongLong(convert::ndim(object))).release(); });
}

// as_rows_2d(object, "f32" | "f64") -> (values as a list, rows, cols)
PyObject* as_rows_2d(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject* object = nullptr;
        PyObject* tag = nullptr;
        if (!PyArg_ParseTuple(args, "OU", &object, &tag)) throw_python_error();
        if (text_arg(tag) == "f32") return rows_tuple(convert::as_rows_2d<float>(object)).release();
        if (text_arg(tag) == "f64") return rows_tuple(convert::as_rows_2d<double>(object)).release();
        raise(PyExc_ValueError, "tag must be f32 or f64");
    });
}

template <class E, class Read>
Ref array_from(PyObject* sequence, Read read) {
    Ref items = own(PySequence_List(sequence));
    const Py_ssize_t n = PyList_Size(items.get());
    std::vector<E> values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto value = read(PyList_GetItem(items.get(), i));
        if (PyErr_Occurred()) throw_python_error();
        values.push_back(static_cast<E>(value));
    }
    return convert::into_pyarray(std::move(values));
}

// into_pyarray(values, "f32" | "f64" | "u32") -> 1-D array over a moved vector
PyObject* into_pyarray(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject* sequence = nullptr;
        PyObject* tag = nullptr;
        if (!PyArg_ParseTuple(args, "OU", &sequence, &tag)) throw_python_error();
        const std::string_view t = text_arg(tag);
        if (t == "f32") return array_from<float>(sequence, PyFloat_AsDouble).release();
        if (t == "f64") return array_from<double>(sequence, PyFloat_AsDouble).release();
        if (t == "u32") return array_from<std::uint32_t>(sequence, PyLong_AsUnsignedLong).release();
        raise(PyExc_ValueError, "tag must be f32, f64 or u32");
    });
}

// reshape_2d(array, rows, cols) -> view
PyObject* reshape_2d(PyObject*, PyObject* args) {
    return boundary([&] {
        PyObject* array = nullptr;
        unsigned long long rows = 0;
        unsigned long long cols = 0;
        if (!PyArg_ParseTuple(args, "OKK", &array, &rows, &cols)) throw_python_error();
        return convert::reshape_2d(array, rows, cols).release();
    });
}

// panic_on_worker(message): an internal failure on a worker of a pool made
// for the call, carried back to the calling thread and raised there. Only a
// thread other than the caller fails, and the caller's iterations wait until
// one has, so the loop cannot finish on the caller alone. If no worker ever
// joins, the caller gives up after a minute and the call returns None.
PyObject* panic_on_worker(PyObject*, PyObject* message) {
    return boundary([&]() -> PyObject* {
        const std::string text(text_arg(message));
        without_lock([&] {
            const std::thread::id caller = std::this_thread::get_id();
            std::mutex mutex;
            std::condition_variable changed;
            bool worker_started = false;
            bool gave_up = false;
            quorbelin::pool::Pool pool(2);
            pool.run([&] {
                quorbelin::pool::for_each_index(256, [&](std::size_t) {
                    std::unique_lock lock(mutex);
                    if (std::this_thread::get_id() == caller) {
                        if (!gave_up && !changed.wait_for(lock, std::chrono::minutes(1),
                                                          [&] { return worker_started; }))
                            gave_up = true;
                        return;
                    }
                    worker_started = true;
                    lock.unlock();
                    changed.notify_all();
                    quorbelin::panic(text);
                });
            });
        });
        Py_RETURN_NONE;
    });
}

// raise_cpp(kind, message): a C++ exception of the named kind reaching the boundary.
PyObject* raise_cpp(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject* kind = nullptr;
        const char* message = nullptr;
        if (!PyArg_ParseTuple(args, "Us", &kind, &message)) throw_python_error();
        const std::string_view k = text_arg(kind);
        if (k == "panic") quorbelin::panic(message);
        if (k == "runtime_error") throw std::runtime_error(message);
        if (k == "bad_alloc") throw std::bad_alloc();
        if (k == "length_error") throw std::length_error(message);
        if (k == "python_error_unset") throw PythonError{};
        raise(PyExc_ValueError, "unknown kind");
    });
}

// allocate(nbytes): an allocation whose size the caller chose.
PyObject* allocate(PyObject*, PyObject* nbytes) {
    return boundary([&] {
        const std::uint64_t n = to_unsigned(nbytes, "nbytes");
        std::vector<unsigned char> buffer(static_cast<std::size_t>(n));
        return own(PyLong_FromSize_t(buffer.size())).release();
    });
}

// bind(class_name, method_name, parameters, required, positional_only, args, kwargs)
// -> tuple of the bound slots, Ellipsis for an empty one.
PyObject* bind_probe(PyObject*, PyObject* args) {
    return boundary([&] {
        const char* class_name = nullptr;
        const char* method_name = nullptr;
        PyObject* parameters = nullptr;
        Py_ssize_t required = 0;
        Py_ssize_t positional_only = 0;
        PyObject* call_args = nullptr;
        PyObject* call_kwargs = nullptr;
        if (!PyArg_ParseTuple(args, "ssOnnO!O", &class_name, &method_name, &parameters, &required,
                              &positional_only, &PyTuple_Type, &call_args, &call_kwargs))
            throw_python_error();
        Ref names = own(PySequence_List(parameters));
        std::vector<std::string> storage;
        for (Py_ssize_t i = 0; i < PyList_Size(names.get()); ++i)
            storage.emplace_back(text_arg(PyList_GetItem(names.get(), i)));
        std::vector<const char*> pointers;
        for (const auto& s : storage) pointers.push_back(s.c_str());
        const FunctionDescription description{class_name, method_name, pointers,
                                              static_cast<std::size_t>(required),
                                              static_cast<std::size_t>(positional_only)};
        std::vector<Ref> slots(pointers.size());
        py::bind(description, call_args, call_kwargs == Py_None ? nullptr : call_kwargs,
                 std::span<Ref>(slots));
        Ref result = own(PyTuple_New(static_cast<Py_ssize_t>(slots.size())));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            PyObject* item = slots[i] ? slots[i].release() : Ref::borrow(Py_Ellipsis).release();
            PyTuple_SetItem(result.get(), static_cast<Py_ssize_t>(i), item);
        }
        return result.release();
    });
}

// convert(rule, value, name) -> the converted value as a Python object
PyObject* convert_probe(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        PyObject* rule = nullptr;
        PyObject* value = nullptr;
        const char* name = nullptr;
        if (!PyArg_ParseTuple(args, "UOs", &rule, &value, &name)) throw_python_error();
        const std::string_view r = text_arg(rule);
        if (r == "unsigned") return own(PyLong_FromUnsignedLongLong(to_unsigned(value, name))).release();
        if (r == "signed") return own(PyLong_FromLongLong(to_signed(value, name))).release();
        if (r == "float") return own(PyFloat_FromDouble(to_float(value, name))).release();
        if (r == "flag") return own(PyBool_FromLong(to_flag(value, name))).release();
        if (r == "text") {
            const std::string text = to_text(value, name);
            return own(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
                .release();
        }
        if (r == "optional_unsigned") {
            const auto v = arg_optional_unsigned(value, name);
            return v ? own(PyLong_FromUnsignedLongLong(*v)).release() : Ref::borrow(Py_None).release();
        }
        if (r == "optional_signed") {
            const auto v = arg_optional_signed(value, name);
            return v ? own(PyLong_FromLongLong(*v)).release() : Ref::borrow(Py_None).release();
        }
        if (r == "optional_float") {
            const auto v = arg_optional_float(value, name);
            return v ? own(PyFloat_FromDouble(*v)).release() : Ref::borrow(Py_None).release();
        }
        raise(PyExc_ValueError, "unknown rule");
    });
}

// placeholder(class_name): an instance with default fields, of this module's
// own copy of the class, so that methods and properties can be called before
// the trees exist.
PyObject* placeholder(PyObject*, PyObject* class_name) {
    return boundary([&]() -> PyObject* {
        const std::string_view name = text_arg(class_name);
        if (name == "KDTree") {
            Ref type = static_tree_class();
            return new_instance(reinterpret_cast<PyTypeObject*>(type.get()), KDTreeFields{});
        }
        if (name == "DynamicKDTree") {
            Ref type = dynamic_tree_class();
            return new_instance(reinterpret_cast<PyTypeObject*>(type.get()), DynamicKDTreeFields{});
        }
        raise(PyExc_ValueError, "unknown class");
    });
}

BorrowFlag& borrow_of(PyObject* object) {
    Ref static_type = static_tree_class();
    Ref dynamic_type = dynamic_tree_class();
    if (Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(static_type.get()))
        return instance<KDTreeFields>(object).borrow;
    if (Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(dynamic_type.get()))
        return instance<DynamicKDTreeFields>(object).borrow;
    raise(PyExc_TypeError, "not a placeholder instance");
}

template <class Change>
PyObject* change_borrow(PyObject* args, Change change) {
    return boundary([&]() -> PyObject* {
        PyObject* object = nullptr;
        PyObject* kind = nullptr;
        if (!PyArg_ParseTuple(args, "OU", &object, &kind)) throw_python_error();
        change(borrow_of(object), text_arg(kind) == "shared");
        Py_RETURN_NONE;
    });
}

// acquire_borrow(instance, "shared" | "exclusive") / release_borrow(...): hold
// an instance's borrow counter across Python calls.
PyObject* acquire_borrow(PyObject*, PyObject* args) {
    return change_borrow(args, [](BorrowFlag& flag, bool shared) {
        shared ? flag.acquire_shared() : flag.acquire_exclusive();
    });
}

PyObject* release_borrow(PyObject*, PyObject* args) {
    return change_borrow(args, [](BorrowFlag& flag, bool shared) {
        shared ? flag.release_shared() : flag.release_exclusive();
    });
}

std::mutex rendezvous_mutex;
std::condition_variable rendezvous_cv;
int rendezvous_waiting = 0;
unsigned long rendezvous_round = 0;

// rendezvous() -> bool: waits with the lock released until a second thread
// calls it too. Both return True only if both were inside at once, which
// needs the lock to be released; False after a minute alone.
PyObject* rendezvous(PyObject*, PyObject*) {
    return boundary([&] {
        const bool met = without_lock([&] {
            std::unique_lock lock(rendezvous_mutex);
            const unsigned long round = rendezvous_round;
            if (++rendezvous_waiting == 2) {
                rendezvous_waiting = 0;
                ++rendezvous_round;
                rendezvous_cv.notify_all();
                return true;
            }
            const bool partner = rendezvous_cv.wait_for(lock, std::chrono::minutes(1),
                                                        [&] { return rendezvous_round != round; });
            if (!partner) --rendezvous_waiting;
            return partner;
        });
        return own(PyBool_FromLong(met)).release();
    });
}

// Parking: a test holds real calls inside their lock-released section
// (testing::on_lock_released), checks what it likes meanwhile, then lets them
// go. A parked thread holds no Python object and not the interpreter lock.
struct Parking {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t to_hold = 0;  // threads still to be parked; later ones pass through
    std::size_t parked = 0;   // threads parked now
    bool open = false;
};
Parking parking;

// A parked thread gives up after this long, so that a test that fails before
// it releases its threads cannot hang the run; `release_parked` then counts
// one thread fewer.
constexpr auto park_limit = std::chrono::minutes(1);

void park_here() {
    std::unique_lock lock(parking.mutex);
    if (parking.to_hold == 0) return;
    --parking.to_hold;
    ++parking.parked;
    parking.changed.notify_all();
    parking.changed.wait_for(lock, park_limit, [] { return parking.open; });
    --parking.parked;
    parking.changed.notify_all();
}

// park_released_sections(count): the next `count` threads to release the
// interpreter lock in this module's code park there.
PyObject* park_released_sections(PyObject*, PyObject* count) {
    return boundary([&]() -> PyObject* {
        const std::uint64_t n = to_unsigned(count, "count");
        if (testing::on_lock_released.load() != nullptr) raise(PyExc_RuntimeError, "already parking");
        {
            std::lock_guard lock(parking.mutex);
            parking.to_hold = static_cast<std::size_t>(n);
            parking.parked = 0;
            parking.open = false;
        }
        testing::on_lock_released.store(park_here);
        Py_RETURN_NONE;
    });
}

// wait_parked(count, seconds) -> the number of threads parked now, once it
// reaches `count` or the time is up. Waits without the interpreter lock.
PyObject* wait_parked(PyObject*, PyObject* args) {
    return boundary([&] {
        unsigned long long count = 0;
        double seconds = 0.0;
        if (!PyArg_ParseTuple(args, "Kd", &count, &seconds)) throw_python_error();
        std::size_t parked = 0;
        {
            // Not `without_lock`: this thread must not park itself.
            ReleasedLock released;
            std::unique_lock lock(parking.mutex);
            parking.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [&] { return parking.parked >= count; });
            parked = parking.parked;
        }
        return own(PyLong_FromSize_t(parked)).release();
    });
}

// release_parked() -> the number of threads that were still parked. Removes
// the hook and returns once every parked thread has left.
PyObject* release_parked(PyObject*, PyObject*) {
    return boundary([&] {
        testing::on_lock_released.store(nullptr);
        std::size_t released_count = 0;
        {
            ReleasedLock released;
            std::unique_lock lock(parking.mutex);
            released_count = parking.parked;
            parking.to_hold = 0;
            parking.open = true;
            parking.changed.notify_all();
            parking.changed.wait(lock, [] { return parking.parked == 0; });
        }
        return own(PyLong_FromSize_t(released_count)).release();
    });
}

// tree_class(name): this module's own copy of a class. Its calls run this
// module's copy of the boundary code, the one the parking hook reaches.
PyObject* tree_class(PyObject*, PyObject* class_name) {
    return boundary([&]() -> PyObject* {
        const std::string_view name = text_arg(class_name);
        if (name == "KDTree") return static_tree_class().release();
        if (name == "DynamicKDTree") return dynamic_tree_class().release();
        raise(PyExc_ValueError, "unknown class");
    });
}

// forest_room(start, m, capacity or None): DynamicKDTree.add_points' room
// check for a forest already holding `start` rows, a count no test can reach
// by appending. None when the batch fits.
PyObject* forest_room(PyObject*, PyObject* args) {
    return boundary([&]() -> PyObject* {
        unsigned long long start = 0, m = 0;
        PyObject* capacity = nullptr;
        if (!PyArg_ParseTuple(args, "KKO", &start, &m, &capacity)) throw_python_error();
        std::optional<std::uint64_t> cap;
        if (capacity != Py_None) {
            cap = PyLong_AsUnsignedLongLong(capacity);
            if (PyErr_Occurred()) throw_python_error();
        }
        check_forest_room(start, m, cap);
        return Ref::borrow(Py_None).release();
    });
}

PyMethodDef functions[] = {
    {"to_ndarray", to_ndarray, METH_O, nullptr},
    {"ndim", ndim, METH_O, nullptr},
    {"as_rows_2d", as_rows_2d, METH_VARARGS, nullptr},
    {"into_pyarray", into_pyarray, METH_VARARGS, nullptr},
    {"reshape_2d", reshape_2d, METH_VARARGS, nullptr},
    {"panic_on_worker", panic_on_worker, METH_O, nullptr},
    {"raise_cpp", raise_cpp, METH_VARARGS, nullptr},
    {"allocate", allocate, METH_O, nullptr},
    {"bind", bind_probe, METH_VARARGS, nullptr},
    {"convert", convert_probe, METH_VARARGS, nullptr},
    {"placeholder", placeholder, METH_O, nullptr},
    {"acquire_borrow", acquire_borrow, METH_VARARGS, nullptr},
    {"release_borrow", release_borrow, METH_VARARGS, nullptr},
    {"rendezvous", rendezvous, METH_NOARGS, nullptr},
    {"park_released_sections", park_released_sections, METH_O, nullptr},
    {"wait_parked", wait_parked, METH_VARARGS, nullptr},
    {"release_parked", release_parked, METH_NOARGS, nullptr},
    {"tree_class", tree_class, METH_O, nullptr},
    {"forest_room", forest_room, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_quorbelin_testing", nullptr, 0, functions,
    nullptr,               nullptr,              nullptr, nullptr,
};

}  // namespace
}  // namespace quorbelin::py

PyMODINIT_FUNC PyInit__quorbelin_testing(void) {
    return PyModule_Create(&quorbelin::py::module_definition);
}
