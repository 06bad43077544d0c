// Module start-up: multi-phase initialisation with a single execution step
// that adds the two classes. Nothing else happens at import; NumPy is
// imported by the first array conversion.

#include "dynamic_tree.hpp"
#include "static_tree.hpp"

namespace quorbelin::py {
namespace {

// Appends `name` to the module's __all__ (creating the list if missing) and
// binds the class object to it.
void add_class(PyObject* module, const char* name, Ref class_object) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all = own(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    } else if (!PyList_Check(all.get())) {
        Ref type_name = own(PyType_GetQualName(Py_TYPE(all.get())));
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'list'", type_name.get());
        throw PythonError{};
    }
    Ref text = own(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) panic("could not append __name__ to __all__");
    check_status(PyObject_SetAttrString(module, name, class_object.get()));
}

int exec_module(PyObject* module) noexcept {
    return boundary_status([&] {
        if (!PyModule_Check(module)) {
            Ref type_name = own(PyType_GetQualName(Py_TYPE(module)));
            PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'module'",
                         type_name.get());
            throw PythonError{};
        }
        add_class(module, "KDTree", static_tree_class());
        add_class(module, "DynamicKDTree", dynamic_tree_class());
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quorbelin",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorbelin::py

PyMODINIT_FUNC PyInit_quorbelin(void) {
    return PyModuleDef_Init(&quorbelin::py::module_definition);
}
