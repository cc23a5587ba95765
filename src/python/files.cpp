// load and save: temporary until the file layer lands.
#include "python/functions.hpp"

namespace corvane::py {

const char* const kLoadDoc = "load(path)\n--\n\n";
const char* const kSaveDoc = "save(mesh, path)\n--\n\n";

PyObject* load(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "file layer not built yet");
    return nullptr;
}
PyObject* save(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "file layer not built yet");
    return nullptr;
}

}  // namespace corvane::py
