// bake: lay out a proxy's texture atlas, bake the appearance of its input file into it and write
// the textured proxy; the reading, the bake and the writing run without the interpreter lock.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "io/baked_writers.hpp"
#include "io/scene_appearance.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/inspection_dict.hpp"
#include "python/interrupt.hpp"
#include "run/bake_run.hpp"
#include "run/file_run.hpp"

namespace corvane::py {

// The first line, followed by "--" and a blank line, is CPython's text-signature form, so
// inspect.signature and help() show the parameter list.
const char* const kBakeDoc =
    "bake(proxy, input_path, output_path, *, texture_size=1024, search_distance=None)\n--\n\n"
    "Bake the look of a textured input onto its proxy and write the proxy.\n"
    "\n"
    "Lays out a texture atlas on `proxy`, bakes the colour of the input file\n"
    "(OBJ Kd and map_Kd; glTF baseColorFactor, baseColorTexture and COLOR_0;\n"
    "USD inputs bake white) and its normals into a base colour texture and a\n"
    "tangent-space normal map, and writes the proxy with them: .glb with the\n"
    "PNGs embedded; .usda or .usd (ASCII) with a UsdPreviewSurface material and\n"
    "NAME_basecolor.png and NAME_normal.png beside it; .obj with NAME.mtl\n"
    "(map_Kd, norm) and the two PNGs beside it.\n"
    "\n"
    "Args:\n"
    "    proxy: The proxy Mesh, e.g. generate_proxy(load_scene(input_path)).\n"
    "    input_path: The input file, read as load_scene reads it, with its\n"
    "        materials and textures (found beside it or below its folder).\n"
    "    output_path: The file to write (.glb, .gltf, .usda, .usd or .obj).\n"
    "    texture_size: Texels per side of the square textures, 16 to 16384.\n"
    "        Default 1024.\n"
    "    search_distance: How far the bake looks along the proxy's normal for\n"
    "        the input surface, in world units. Default: what a proxy built\n"
    "        with the default options needs (2.1 cells of a 128-cell grid\n"
    "        over the input).\n"
    "\n"
    "Returns:\n"
    "    A dict with output_path, files (the files written besides it),\n"
    "    texture_size, charts, coverage (the share of the atlas that charts\n"
    "    cover) and wall_seconds.";

PyObject* bake(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // With max_positional 3, texture_size and search_distance can only be passed by keyword;
        // the first three are required.
        static const Signature sig{
            "bake()", {"proxy", "input_path", "output_path", "texture_size", "search_distance"}, 3, 3};
        PyObject* v[5] = {};
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        const Mesh* proxy = nullptr;
        std::string input_text, output_text;
        std::uint64_t size = 1024;
        BakeRequest request;
        if (!convert_mesh(v[0], "proxy", proxy) || !convert_string(v[1], "input_path", input_text) ||
            !convert_string(v[2], "output_path", output_text) || (v[3] && !convert_count(v[3], "texture_size", size))) {
            return nullptr;
        }
        // An explicit None for search_distance leaves request.search_distance unset, exactly as if
        // it had been omitted, so the default computed below applies.
        if (v[4] && v[4] != Py_None) {
            double reach = 0.0;
            if (!convert_real(v[4], "search_distance", reach)) return nullptr;
            request.search_distance = reach;
        }
        // Any value above kMaxTextureSize becomes kMaxTextureSize + 1 before the cast to 32 bits.
        // Without this, 2^32 + 16 would wrap to 16 and slip through the range check.
        request.texture_size = size > kMaxTextureSize ? kMaxTextureSize + 1 : static_cast<std::uint32_t>(size);
        if (auto bad = check_bake_request(request)) return raise_value_error(*bad);
        // The bake below runs without the interpreter lock, so it works on this checked copy
        // rather than on the mesh owned by the Python object; a bad index in the proxy becomes a
        // ValueError here.
        auto copy = copy_checked(*proxy);
        if (!copy) return raise_value_error(message(copy.error()));
        const std::filesystem::path input(input_text), output(output_text);

        // The timed span covers only the unlocked part: the output checks, reading the input, the
        // bake and the writing.
        const auto start = std::chrono::steady_clock::now();
        // Every return path of the lambda below emplaces a result, so run always holds a value
        // once run_unlocked returns normally.
        std::optional<Result<BakeSummary, std::string>> run;
        run_unlocked([&] {
            // The output format is checked first, so an unsupported extension fails before the
            // input is read.
            if (auto bad = io::check_baked_format(output)) {
                run.emplace(unexpected(fmt::format("save {}: {}", output_text, io::message(*bad))));
                return;
            }
            // The textures and library written beside the output must not replace the input.
            for (const auto& side : io::baked_side_files(output)) {
                if (same_file(input, side)) {
                    run.emplace(unexpected(fmt::format("save {}: a file written beside it is the input file", output_text)));
                    return;
                }
            }
            if (same_file(input, output)) {
                run.emplace(unexpected(fmt::format("save {}: output is the input file", output_text)));
                return;
            }
            auto read = io::load_scene_appearance(input);
            if (!read) {
                run.emplace(unexpected(fmt::format("load {}: {}", input_text, io::message(read.error()))));
                return;
            }
            const Mesh& in = read->loaded.mesh;
            // An out-of-range index in the loaded input is reported as a load error of the input
            // file, with the same wording the mesh readers use.
            if (std::optional<MeshError> invalid = find_invalid_index(in)) {
                run.emplace(unexpected(fmt::format("load {}: {}", input_text,
                                                   io::message(io::MeshIoError::mesh_construction(*invalid)))));
                return;
            }
            // Without an explicit distance, the reach is derived from the input's positions using
            // the 128-cell grid that the docstring describes.
            const double reach = request.search_distance ? *request.search_distance
                                                         : default_search_distance(in.positions(), 128, 0.1);
            run.emplace(bake_to_path(*copy, in, read->appearance, output, output_text, request, reach));
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Every failure from the unlocked part raises a ValueError carrying its "load ..." or
        // "save ..." message.
        if (!*run) return raise_value_error(run->error());
        const BakeSummary& s = **run;

        PyObject* files = PyList_New(0);
        if (files == nullptr) return nullptr;
        // The side-file list is computed again from the output path; it is the same list that was
        // checked against the input before the bake.
        for (const auto& side : io::baked_side_files(output)) {
            PyObject* text = PyUnicode_DecodeFSDefault(side.c_str());
            if (text == nullptr || PyList_Append(files, text) < 0) {
                Py_XDECREF(text);
                Py_DECREF(files);
                return nullptr;
            }
            Py_DECREF(text);
        }
        PyObject* d = PyDict_New();
        if (d == nullptr) {
            Py_DECREF(files);
            return nullptr;
        }
        // The caller's own output_path object goes into the result. It gets an extra reference
        // because dict_put takes ownership of the values it is given, like the new references
        // passed next to it.
        Py_INCREF(v[2]);
        if (dict_put(d, "output_path", v[2]) && dict_put(d, "files", files) &&
            dict_put(d, "texture_size", PyLong_FromUnsignedLong(s.texture_size)) &&
            dict_put(d, "charts", PyLong_FromUnsignedLong(s.charts)) &&
            dict_put(d, "coverage", PyFloat_FromDouble(s.coverage)) &&
            dict_put(d, "wall_seconds", PyFloat_FromDouble(seconds))) {
            return d;
        }
        // Releasing d also releases every entry that was already put into it.
        Py_DECREF(d);
        return nullptr;
    });
}

}  // namespace corvane::py
