"""bake() and `--bake`: a textured input to a textured proxy file in GLB, USD and OBJ, reopened by
the file peers with its material and textures; the argument and input errors."""
import json
import struct
import subprocess
import sys
import zlib

import pytest

import corvane
from conftest import box_arrays


def png(width, height, rgba):
    """A PNG file of one colour (8-bit RGBA), written with zlib alone."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@pytest.fixture
def textured_box(tmp_path):
    """A box OBJ with texture coordinates, a material library and its texture in a subfolder."""
    src = tmp_path / "src"
    (src / "tex").mkdir(parents=True)
    positions, triangles = box_arrays()
    lines = ["mtllib box.mtl", "usemtl painted"]
    lines += [f"v {x} {y} {z}" for x, y, z in positions]
    lines += [f"vt {x % 1.0:.3f} {y % 1.0:.3f}" for x, y, _ in positions]
    lines += [f"f {a + 1}/{a + 1} {b + 1}/{b + 1} {c + 1}/{c + 1}" for a, b, c in triangles]
    (src / "box.obj").write_text("\n".join(lines) + "\n")
    (src / "box.mtl").write_text("newmtl painted\nKd 1 1 1\nmap_Kd tex/paint.png\n")
    (src / "tex" / "paint.png").write_bytes(png(8, 8, (200, 40, 40, 255)))
    return src / "box.obj"


def glb_json(path):
    data = path.read_bytes()
    assert data[:4] == b"glTF"
    length = struct.unpack_from("<I", data, 12)[0]
    return json.loads(data[20:20 + length])


def bake(textured_box, out, **kwargs):
    proxy = corvane.generate_proxy(corvane.load_scene(str(textured_box)), voxel_res=24)
    return proxy, corvane.bake(proxy, str(textured_box), str(out), texture_size=128, **kwargs)


def test_bake_writes_glb_with_embedded_textures(textured_box, tmp_path):
    out = tmp_path / "proxy.glb"
    proxy, result = bake(textured_box, out)
    assert result["output_path"] == str(out) and result["files"] == []
    assert result["texture_size"] == 128 and result["charts"] > 0 and 0.3 < result["coverage"] <= 1.0
    doc = glb_json(out)
    material = doc["materials"][0]
    assert material["pbrMetallicRoughness"]["baseColorTexture"] == {"index": 0}
    assert material["normalTexture"] == {"index": 1}
    assert [im["mimeType"] for im in doc["images"]] == ["image/png", "image/png"]
    assert set(doc["meshes"][0]["primitives"][0]["attributes"]) == {"POSITION", "NORMAL", "TANGENT", "TEXCOORD_0"}
    # The textured vertices are the proxy's, split along chart borders.
    back = corvane.load(str(out))
    assert back.face_count == proxy.face_count and back.vertex_count > proxy.vertex_count


def test_usd_output_opens_in_pxr_with_its_material_and_textures(textured_box, tmp_path):
    pxr = pytest.importorskip("pxr")
    from pxr import Sdf, Usd, UsdGeom, UsdShade
    out = tmp_path / "out" / "proxy.usda"
    out.parent.mkdir()
    proxy, result = bake(textured_box, out)
    assert result["files"] == [str(out.parent / "proxy_basecolor.png"), str(out.parent / "proxy_normal.png")]
    stage = Usd.Stage.Open(str(out))
    mesh = next(p for p in stage.Traverse() if p.IsA(UsdGeom.Mesh))
    assert len(UsdGeom.Mesh(mesh).GetFaceVertexCountsAttr().Get()) == proxy.face_count
    st = UsdGeom.PrimvarsAPI(mesh).GetPrimvar("st")
    assert st.IsIndexed() and len(st.ComputeFlattened()) == 3 * proxy.face_count
    material, _ = UsdShade.MaterialBindingAPI(mesh).ComputeBoundMaterial()
    assert material, "no bound material"
    surface = material.ComputeSurfaceSource()[0]
    assert surface.GetIdAttr().Get() == "UsdPreviewSurface"
    for name, png_name in (("diffuseColor", "proxy_basecolor.png"), ("normal", "proxy_normal.png")):
        source = surface.GetInput(name).GetConnectedSources()[0][0].source
        texture = UsdShade.Shader(source.GetPrim())
        assert texture.GetIdAttr().Get() == "UsdUVTexture"
        asset = texture.GetInput("file").Get()
        assert asset.path == f"./{png_name}"
        assert asset.resolvedPath == str(out.parent / png_name)
        assert (out.parent / png_name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Our own reader takes the layer back too.
    assert corvane.load(str(out)).face_count == proxy.face_count


def test_obj_output_has_its_library_and_textures(textured_box, tmp_path):
    trimesh = pytest.importorskip("trimesh")
    out = tmp_path / "proxy.obj"
    proxy, result = bake(textured_box, out)
    assert [p.rsplit("/", 1)[1] for p in result["files"]] == ["proxy_basecolor.png", "proxy_normal.png", "proxy.mtl"]
    mtl = (tmp_path / "proxy.mtl").read_text()
    assert "map_Kd proxy_basecolor.png" in mtl and "norm proxy_normal.png" in mtl
    loaded = trimesh.load(str(out), process=False, force="mesh")
    assert len(loaded.faces) == proxy.face_count
    assert isinstance(loaded.visual, trimesh.visual.TextureVisuals)
    uv = loaded.visual.uv
    assert uv is not None and uv.min() >= 0.0 and uv.max() <= 1.0
    try:
        import PIL  # noqa: F401  trimesh decodes the texture only with Pillow
    except ImportError:
        return
    assert loaded.visual.material.image.size == (128, 128)


@pytest.mark.parametrize("output, kwargs, message", [
    ("p.glb", {"texture_size": 8}, "texture_size must be from 16 to 16384"),
    ("p.glb", {"search_distance": 0.0}, "search_distance must be a positive finite number"),
    ("p.usdc", {}, "unsupported format: usdc"),
])
def test_bad_arguments_and_outputs(textured_box, tmp_path, output, kwargs, message):
    proxy = corvane.generate_proxy(corvane.load_scene(str(textured_box)), voxel_res=16)
    with pytest.raises(ValueError, match=message):
        corvane.bake(proxy, str(textured_box), str(tmp_path / output), **kwargs)
    assert not (tmp_path / output).exists()


def test_refused_and_broken_textures_fail_the_load(textured_box, tmp_path):
    proxy = corvane.generate_proxy(corvane.load_scene(str(textured_box)), voxel_res=16)
    mtl = textured_box.parent / "box.mtl"
    for library, expected in (("map_Kd ../../etc/passwd", "outside the file's folder"),
                              ("map_Kd tex/broken.png", "texture tex/broken.png: ")):
        (textured_box.parent / "tex" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")
        mtl.write_text(f"newmtl painted\n{library}\n")
        with pytest.raises(ValueError, match=f"^load {textured_box}: .*{expected}"):
            corvane.bake(proxy, str(textured_box), str(tmp_path / "p.glb"))


def test_cli_bake_writes_textured_proxy_with_stage_lines(textured_box, tmp_path):
    out = tmp_path / "proxy.glb"
    result = subprocess.run([sys.executable, "-m", "corvane_cli", "proxy", str(textured_box), str(out),
                             "--voxel-res", "24", "--bake", "64"], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "  atlas: starting (" in result.stderr and "  bake: starting (4096 items)" in result.stderr
    printed = json.loads(result.stdout)
    assert printed["bake"]["texture_size"] == 64 and printed["bake"]["charts"] > 0
    assert "normalTexture" in glb_json(out)["materials"][0]
    # --bake with --first-mesh is refused: the bake reads the whole scene.
    bad = subprocess.run([sys.executable, "-m", "corvane_cli", "proxy", str(textured_box), str(tmp_path / "x.glb"),
                          "--bake", "64", "--first-mesh"], capture_output=True, text=True, timeout=120)
    assert bad.returncode == 1 and "bake: the bake reads the input's whole scene" in bad.stderr
    # An output without a textured writer is refused before the proxy is built.
    crate = subprocess.run([sys.executable, "-m", "corvane_cli", "proxy", str(textured_box), str(tmp_path / "x.usdc"),
                            "--bake", "64"], capture_output=True, text=True, timeout=120)
    assert crate.returncode == 1 and "unsupported format: usdc" in crate.stderr and "sdf band" not in crate.stderr


def test_cli_batch_bakes_each_asset(textured_box, tmp_path):
    out = tmp_path / "out"
    result = subprocess.run([sys.executable, "-m", "corvane_cli", "batch", str(textured_box.parent), "--out", str(out),
                             "--format", "usda", "--voxel-res", "16", "--bake", "32", "--jobs", "1", "-q"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(p.name for p in out.iterdir()) == ["box.usda", "box_basecolor.png", "box_normal.png",
                                                     "corvane-audit.jsonl"]
