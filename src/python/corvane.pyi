# Type stubs of the corvane extension module.
from typing import Optional, SupportsFloat, SupportsIndex, Tuple, TypedDict, final

import numpy as np
import numpy.typing as npt

__version__: str

class InternalError(BaseException): ...

@final
class Mesh:
    @property
    def vertex_count(self) -> int: ...
    @property
    def face_count(self) -> int: ...
    def positions(self) -> npt.NDArray[np.float64]: ...
    def indices(self) -> npt.NDArray[np.uint32]: ...
    @staticmethod
    def from_numpy(positions: npt.NDArray[np.float64], indices: npt.NDArray[np.uint32]) -> Mesh: ...

_Count = SupportsIndex
_Real = SupportsFloat | SupportsIndex
_Flag = bool | np.bool_

def load(path: str) -> Mesh: ...
def save(mesh: Mesh, path: str) -> None: ...
def generate_proxy(
    mesh: Mesh,
    *,
    quality: Optional[str] = None,
    target_faces: Optional[_Count] = None,
    voxel_res: _Count = 128,
    offset: _Real = 0.1,
    close: _Count = 1,
    smooth: _Count = 5,
    smooth_lambda: _Real = 0.5,
    remesh: _Count = 0,
    adaptive_remesh: _Flag = False,
    bilateral: _Flag = False,
    bilateral_sigma_n: _Real = 0.3,
    project: _Real = 2.0,
    use_sdf: _Flag = True,
) -> Mesh: ...
# Every level has fewer faces than the one before it: a level whose proxy would be as heavy as the
# level before it is built with target_faces set to three quarters of that level's face count (never
# below 16).
def generate_lod_chain(
    mesh: Mesh,
    *,
    levels: _Count = 4,
    base_res: _Count = 128,
    smooth: _Count = 5,
    remesh: _Count = 3,
    offset: _Real = 0.1,
    close: _Count = 1,
    project: _Real = 2.0,
) -> list[Mesh]: ...

class ProxyResult(TypedDict):
    input_path: str
    output_path: str
    input_vertices: int
    input_faces: int
    output_vertices: int
    output_faces: int
    wall_seconds: float

def proxy_from_path(
    input_path: str,
    output_path: str,
    *,
    quality: Optional[str] = None,
    target_faces: Optional[_Count] = None,
    voxel_res: _Count = 128,
    offset: _Real = 0.1,
    close: _Count = 1,
    smooth: _Count = 5,
    smooth_lambda: _Real = 0.5,
    remesh: _Count = 0,
    adaptive_remesh: _Flag = False,
    bilateral: _Flag = False,
    bilateral_sigma_n: _Real = 0.3,
    project: _Real = 2.0,
    use_sdf: _Flag = True,
    transfer_normals: _Flag = True,
    transfer_uvs: _Flag = False,
) -> ProxyResult: ...

class SurfaceDistances(TypedDict):
    mean: float
    p99: float
    max: float

class _Inspection(TypedDict):
    vertices: int
    faces: int
    closed: bool
    edge_manifold: bool
    oriented: bool
    boundary_edges: int
    nonmanifold_edges: int
    nonmanifold_vertices: int
    components: int
    euler: int
    degenerate_triangles: int
    self_intersections: int
    volume: float
    bounds: Tuple[Tuple[float, float, float], Tuple[float, float, float]]

class Inspection(_Inspection, total=False):
    samples: int
    inside: float
    distance_to_reference: SurfaceDistances
    distance_from_reference: SurfaceDistances

def inspect(mesh: Mesh, reference: Optional[Mesh] = None) -> Inspection: ...
def load_scene(path: str) -> Mesh: ...

class BakeResult(TypedDict):
    output_path: str
    files: list[str]
    texture_size: int
    charts: int
    coverage: float
    wall_seconds: float

def bake(
    proxy: Mesh,
    input_path: str,
    output_path: str,
    *,
    texture_size: _Count = 1024,
    search_distance: Optional[_Real] = None,
) -> BakeResult: ...

class FileAttributes(TypedDict):
    normals: bool
    uvs: bool

def _file_attributes(path: str) -> FileAttributes: ...

class _SceneRead(TypedDict):
    mesh: Mesh
    mesh_instances: int
    distinct_meshes: int
    nodes: int
    unsupported: list[str]
    normals: bool
    uvs: bool

def _read_for_info(path: str, first_mesh: _Flag = False) -> _SceneRead: ...

class BakeFigures(TypedDict):
    texture_size: int
    charts: int
    coverage: float

class _InspectedProxyResult(ProxyResult):
    inspect: Inspection

class InspectedProxyResult(_InspectedProxyResult, total=False):
    bake: BakeFigures

def _proxy_from_path_inspected(
    input_path: str,
    output_path: str,
    *,
    quality: Optional[str] = None,
    target_faces: Optional[_Count] = None,
    voxel_res: _Count = 128,
    offset: _Real = 0.1,
    close: _Count = 1,
    smooth: _Count = 5,
    smooth_lambda: _Real = 0.5,
    remesh: _Count = 0,
    adaptive_remesh: _Flag = False,
    bilateral: _Flag = False,
    bilateral_sigma_n: _Real = 0.3,
    project: _Real = 2.0,
    use_sdf: _Flag = True,
    transfer_normals: _Flag = True,
    transfer_uvs: _Flag = False,
    first_mesh: _Flag = False,
    bake: Optional[_Count] = None,
) -> InspectedProxyResult: ...
