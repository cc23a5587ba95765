// The module-level functions, each defined in the file that owns it; module.cpp lists them in the
// module's method table. Each is a METH_VARARGS | METH_KEYWORDS function.
#pragma once

#include "python/python.hpp"

namespace corvane::py {

extern const char* const kLoadDoc;
extern const char* const kLoadSceneDoc;
extern const char* const kSaveDoc;
extern const char* const kReadForInfoDoc;
extern const char* const kGenerateProxyDoc;
extern const char* const kGenerateLodChainDoc;
extern const char* const kProxyFromPathDoc;
extern const char* const kProxyFromPathInspectedDoc;
extern const char* const kFileAttributesDoc;
extern const char* const kInspectDoc;
extern const char* const kBakeDoc;

PyObject* load(PyObject* self, PyObject* args, PyObject* kwargs);           // files.cpp
PyObject* load_scene(PyObject* self, PyObject* args, PyObject* kwargs);     // files.cpp
PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs);           // files.cpp
PyObject* read_for_info(PyObject* self, PyObject* args, PyObject* kwargs);  // files.cpp
PyObject* generate_proxy(PyObject* self, PyObject* args, PyObject* kwargs); // proxy_function.cpp
PyObject* generate_lod_chain(PyObject* self, PyObject* args, PyObject* kwargs); // lod_chain.cpp
PyObject* proxy_from_path(PyObject* self, PyObject* args, PyObject* kwargs); // proxy_function.cpp
PyObject* proxy_from_path_inspected(PyObject* self, PyObject* args, PyObject* kwargs); // proxy_function.cpp
PyObject* file_attributes(PyObject* self, PyObject* args, PyObject* kwargs); // files.cpp
PyObject* inspect(PyObject* self, PyObject* args, PyObject* kwargs);        // inspect_function.cpp
PyObject* bake(PyObject* self, PyObject* args, PyObject* kwargs);           // bake_function.cpp

}  // namespace corvane::py
