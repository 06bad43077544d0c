#include <Python.h>

static PyModuleDef_Slot quorbelin_slots[] = {{0, nullptr}};

static PyModuleDef quorbelin_module = {
    PyModuleDef_HEAD_INIT, "quorbelin", "", 0, nullptr, quorbelin_slots, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_quorbelin(void) { return PyModuleDef_Init(&quorbelin_module); }
