// Module initialisation: the module object with __version__, Mesh and the functions, created once
// per process (single-phase initialisation).
#include <tbb/global_control.h>

#include <cstdlib>
#include <string_view>

#include "core/log.hpp"
#include "python/array_exchange.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/mesh_type.hpp"

namespace corvane::py {
namespace {

constexpr const char* kModuleDoc = "corvane: high-performance volume mesh proxy generator.";
constexpr const char* kVersion = "0.2.4";

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kFunctions[] = {
    {"load", as_cfunction(load), METH_VARARGS | METH_KEYWORDS, kLoadDoc},
    {"save", as_cfunction(save), METH_VARARGS | METH_KEYWORDS, kSaveDoc},
    {"generate_proxy", as_cfunction(generate_proxy), METH_VARARGS | METH_KEYWORDS, kGenerateProxyDoc},
    {"generate_lod_chain", as_cfunction(generate_lod_chain), METH_VARARGS | METH_KEYWORDS, kGenerateLodChainDoc},
    {"proxy_from_path", as_cfunction(proxy_from_path), METH_VARARGS | METH_KEYWORDS, kProxyFromPathDoc},
    {"inspect", as_cfunction(inspect), METH_VARARGS | METH_KEYWORDS, kInspectDoc},
    {"load_scene", as_cfunction(load_scene), METH_VARARGS | METH_KEYWORDS, kLoadSceneDoc},
    {"bake", as_cfunction(bake), METH_VARARGS | METH_KEYWORDS, kBakeDoc},
    {"_file_attributes", as_cfunction(file_attributes), METH_VARARGS | METH_KEYWORDS, kFileAttributesDoc},
    {"_read_for_info", as_cfunction(read_for_info), METH_VARARGS | METH_KEYWORDS, kReadForInfoDoc},
    {"_proxy_from_path_inspected", as_cfunction(proxy_from_path_inspected), METH_VARARGS | METH_KEYWORDS,
     kProxyFromPathInspectedDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "corvane", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

bool g_initialised = false;

// CORVANE_NUM_THREADS, read once at import, caps the work pool's parallelism for the process so
// that several worker processes on one machine do not oversubscribe it. Unset, empty or not a
// positive whole number: the pool keeps one worker per logical processor. The control object is
// never destroyed: the cap holds until the process ends.
void apply_thread_cap() {
    const char* text = std::getenv("CORVANE_NUM_THREADS");
    if (text == nullptr || *text == '\0') return;
    std::size_t threads = 0;
    for (const char c : std::string_view(text)) {
        if (c < '0' || c > '9' || threads > 100000) return;
        threads = threads * 10 + static_cast<std::size_t>(c - '0');
    }
    if (threads == 0) return;
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
}

PyObject* create_module() {
    // The module keeps process-wide state (its types and exception class), so it can be created
    // only once; a second interpreter importing it gets ImportError instead of sharing it.
    if (g_initialised) {
        PyErr_SetString(PyExc_ImportError, "corvane can be initialised only once per process");
        return nullptr;
    }
    if (!init_numpy()) return nullptr;
    apply_thread_cap();
    // CORVANE_QUIET=1 at import starts the process with the stage log silenced (batch workers,
    // whose logs would interleave).
    if (const char* quiet = std::getenv("CORVANE_QUIET");
        quiet != nullptr && std::string_view(quiet) == "1") {
        set_silenced(true);
    }
    PyObject* module = PyModule_Create(&kModule);
    if (module == nullptr) return nullptr;
    // Contents in this order: __version__, Mesh, the functions, then the internal-fault class.
    if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0 || !init_mesh_type(module) ||
        PyModule_AddFunctions(module, kFunctions) < 0 || !init_internal_error(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    g_initialised = true;
    return module;
}

}  // namespace
}  // namespace corvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corvane() {
    return corvane::py::create_module();
}
