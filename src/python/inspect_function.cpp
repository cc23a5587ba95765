// inspect: convert the arguments, copy the meshes (checking their indices), inspect without the
// interpreter lock and build the result dictionary.
#include <optional>

#include "core/detail/parallel.hpp"
#include "core/validity/inspect.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/inspection_dict.hpp"
#include "python/interrupt.hpp"

namespace corvane::py {

const char* const kInspectDoc =
    "inspect(mesh, reference=None)\n--\n\n"
    "Report a mesh's topology, validity and size.\n"
    "\n"
    "Args:\n"
    "    mesh: Mesh to inspect.\n"
    "    reference: Optional Mesh to compare with, such as the input a proxy\n"
    "        was made from: adds how much of its surface lies inside `mesh`\n"
    "        and the distances between the two surfaces.\n"
    "\n"
    "Returns:\n"
    "    A dict with vertices, faces, closed (no edge of one triangle only),\n"
    "    edge_manifold (no edge of three or more), oriented (every edge used\n"
    "    once in each direction), boundary_edges, nonmanifold_edges,\n"
    "    nonmanifold_vertices, components, euler, degenerate_triangles,\n"
    "    self_intersections (intersecting triangle pairs), volume (signed:\n"
    "    negative when the surface is wound inwards) and bounds\n"
    "    ((min x, y, z), (max x, y, z)). With a\n"
    "    reference also samples (surface points taken on each mesh),\n"
    "    inside (share of the reference's points inside mesh, 0 to 1),\n"
    "    distance_to_reference and distance_from_reference (dicts of mean,\n"
    "    p99 and max, in world units).";

namespace {

// Returns a new Python int for an unsigned 64-bit count.
PyObject* count(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// Returns a new tuple of three floats, or null with an exception set.
PyObject* triple(const Vec3& v) { return Py_BuildValue("(ddd)", v.x, v.y, v.z); }

PyObject* distances(const DistanceSummary& d) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!dict_put(dict, "mean", PyFloat_FromDouble(d.mean)) ||
        !dict_put(dict, "p99", PyFloat_FromDouble(d.p99)) ||
        !dict_put(dict, "max", PyFloat_FromDouble(d.max))) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// PyTuple_Pack takes its own references, so lo and hi are released here in every case; if either
// one failed, no tuple is built and null is returned.
PyObject* bounds(const MeshInspection& m) {
    PyObject* lo = triple(m.lo);
    PyObject* hi = triple(m.hi);
    PyObject* out = (lo && hi) ? PyTuple_Pack(2, lo, hi) : nullptr;
    Py_XDECREF(lo);
    Py_XDECREF(hi);
    return out;
}

}  // namespace

// The base keys are always present. The sampling keys are added only when a comparison was made,
// so callers must check for "samples" before reading them.
PyObject* inspection_dict(const MeshInspection& m, const std::optional<ReferenceComparison>& r) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    // Each value is a new reference handed to dict_put, and the chain stops at the first failure.
    bool ok = dict_put(d, "vertices", count(m.vertices)) && dict_put(d, "faces", count(m.faces)) &&
              dict_put(d, "closed", PyBool_FromLong(m.closed)) &&
              dict_put(d, "edge_manifold", PyBool_FromLong(m.edge_manifold)) &&
              dict_put(d, "oriented", PyBool_FromLong(m.oriented)) &&
              dict_put(d, "boundary_edges", count(m.boundary_edges)) &&
              dict_put(d, "nonmanifold_edges", count(m.nonmanifold_edges)) &&
              dict_put(d, "nonmanifold_vertices", count(m.nonmanifold_vertices)) &&
              dict_put(d, "components", count(m.components)) &&
              dict_put(d, "euler", PyLong_FromLongLong(m.euler)) &&
              dict_put(d, "degenerate_triangles", count(m.degenerate_triangles)) &&
              dict_put(d, "self_intersections", count(m.self_intersections)) &&
              dict_put(d, "volume", PyFloat_FromDouble(m.volume)) && dict_put(d, "bounds", bounds(m));
    if (ok && r) {
        ok = dict_put(d, "samples", count(r->samples)) &&
             dict_put(d, "inside", PyFloat_FromDouble(r->inside)) &&
             dict_put(d, "distance_to_reference", distances(r->to_reference)) &&
             dict_put(d, "distance_from_reference", distances(r->from_reference));
    }
    if (!ok) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

// mesh is required; reference is optional and may also be passed positionally.
PyObject* inspect(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"inspect()", {"mesh", "reference"}, 2, 1};
        PyObject* v[2];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        const Mesh* mesh = nullptr;
        const Mesh* reference = nullptr;
        if (!convert_mesh(v[0], "mesh", mesh)) return nullptr;
        // An explicit None for reference is treated the same as leaving it out.
        if (v[1] != nullptr && v[1] != Py_None && !convert_mesh(v[1], "reference", reference)) return nullptr;

        // The copies are taken under the lock, where Ctrl-C stops them too (they can be large).
        auto copy = [&] {
            LockedRun checks;
            return copy_checked(*mesh);
        }();
        // A mesh with an out-of-range index fails copy_checked and raises a ValueError with its
        // message.
        if (!copy) return raise_value_error(message(copy.error()));
        std::optional<Mesh> reference_copy;
        if (reference != nullptr) {
            auto checked = [&] {
                LockedRun checks;
                return copy_checked(*reference);
            }();
            if (!checked) return raise_value_error(message(checked.error()));
            reference_copy = std::move(checked.value());
        }

        MeshInspection report;
        std::optional<ReferenceComparison> comparison;
        // Only the copies are read inside; no Python object is touched while the lock is released.
        run_unlocked([&] {
            if (reference_copy) {
                // Side by side: each fills the other's serial parts.
                detail::parallel_pair([&] { report = inspect_mesh(copy->positions(), copy->indices()); },
                                      [&] {
                                          comparison = compare_to_reference(
                                              copy->positions(), copy->indices(), reference_copy->positions(),
                                              reference_copy->indices());
                                      });
            } else {
                // With no reference, comparison stays empty and the result holds only the base
                // keys.
                report = inspect_mesh(copy->positions(), copy->indices());
            }
        });
        // The dictionary is built after run_unlocked returns, once the lock is held again.
        return inspection_dict(report, comparison);
    });
}

}  // namespace corvane::py
