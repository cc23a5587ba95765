"""The proxy options of proxy_from_path as command-line flags, shared by `proxy` and `batch`."""
from __future__ import annotations

import argparse
import hashlib
import json
from typing import Any, Callable, Dict, List, NamedTuple, Optional


class Option(NamedTuple):
    name: str
    kind: str  # "str", "count", "real" or "flag"
    default: Any
    help: str


PROXY_OPTIONS: List[Option] = [
    Option("quality", "str", None, 'quality preset "fast", "balanced" or "high"; overrides '
                                    "--voxel-res, --smooth and --remesh when set"),
    Option("target_faces", "count", None, "aim for this many output faces: picks the grid resolution "
                                          "and remesh edge length automatically"),
    Option("voxel_res", "count", 128, "grid resolution along the longest axis (default 128)"),
    Option("offset", "real", 0.1, "outward offset of the proxy surface, in grid cells (default 0.1)"),
    Option("close", "count", 1, "gap-sealing radius in cells; seals holes up to about twice this "
                                "size (default 1)"),
    Option("smooth", "count", 5, "Taubin smoothing iterations (default 5)"),
    Option("smooth_lambda", "real", 0.5, "smoothing strength per iteration (default 0.5)"),
    Option("remesh", "count", 0, "isotropic remeshing iterations, 0 skips remeshing (default 0)"),
    Option("adaptive_remesh", "flag", False, "curvature-adaptive edge length while remeshing"),
    Option("bilateral", "flag", False, "feature-preserving bilateral smoothing instead of Taubin"),
    Option("bilateral_sigma_n", "real", 0.3, "bilateral normal weight; lower keeps sharper features "
                                             "(default 0.3)"),
    Option("project", "real", 2.0, "largest move of the final fit onto the offset surface, in cells; "
                                   "0 disables it (default 2.0)"),
    Option("use_sdf", "flag", True, "signed-distance path (default); --no-use-sdf selects the legacy "
                                    "voxel path"),
    Option("transfer_normals", "flag", True, "carry the input's normals over to the proxy (default on)"),
    Option("transfer_uvs", "flag", False, "carry the input's texture coordinates over to the proxy"),
    Option("first_mesh", "flag", False, "read only the input's first mesh as stored (untransformed) "
                                         "instead of every mesh instance of its scene"),
    Option("bake", "count", None, "bake the input's colours and normals into N x N textures on a UV "
                                  "atlas of the proxy and write them with it (.glb embeds them; .usda, "
                                  ".usd and .obj get PNG files beside the output)"),
]

# Options added after audit logs were first written: left out of the options hash while unset, so
# the records of earlier runs keep matching.
_HASHED_ONLY_WHEN_SET = ("bake",)

BY_NAME: Dict[str, Option] = {o.name: o for o in PROXY_OPTIONS}


QUALITY_PRESETS = ("fast", "balanced", "high")

# Counts cross into the module as 64-bit unsigned integers.
COUNT_LIMIT = 2**64 - 1


def count(text: str) -> int:
    """A whole number from 0 to 2^64 - 1, for the parser (usage error otherwise)."""
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    if value > COUNT_LIMIT:
        raise argparse.ArgumentTypeError(f"too large: {text} (at most {COUNT_LIMIT})")
    return value


def positive(text: str) -> int:
    """A whole number of at least 1 (worker counts)."""
    value = count(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _real(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


_PARSERS: Dict[str, Callable[[str], Any]] = {"str": str, "count": count, "real": _real}


def add_proxy_options(parser: argparse.ArgumentParser) -> None:
    """Adds one flag per proxy option; unset flags stay None so defaults can come from elsewhere."""
    group = parser.add_argument_group("proxy options")
    for o in PROXY_OPTIONS:
        flag = "--" + o.name.replace("_", "-")
        if o.kind == "flag":
            group.add_argument(flag, dest=o.name, action=argparse.BooleanOptionalAction, default=None,
                               help=o.help)
        elif o.name == "quality":
            group.add_argument(flag, dest=o.name, type=str.lower, choices=QUALITY_PRESETS, default=None,
                               help=o.help)
        else:
            group.add_argument(flag, dest=o.name, type=_PARSERS[o.kind], default=None,
                               metavar=o.name.upper(), help=o.help)


def given_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The proxy options set on the command line, by name."""
    return {o.name: getattr(args, o.name) for o in PROXY_OPTIONS if getattr(args, o.name) is not None}


def validate(options: Dict[str, Any]) -> Dict[str, Any]:
    """Checks names and value types of an option dictionary (from a manifest); raises ValueError."""
    out: Dict[str, Any] = {}
    for name, value in options.items():
        o = BY_NAME.get(name)
        if o is None:
            raise ValueError(f"unknown option {name!r}")
        ok = (value is None and o.default is None) or {
            "str": lambda v: isinstance(v, str),
            "count": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
            "real": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
            "flag": lambda v: isinstance(v, bool),
        }[o.kind](value)
        if not ok:
            raise ValueError(f"option {name!r} has a value of the wrong type: {value!r}")
        out[name] = float(value) if o.kind == "real" else value
    return out


def resolved(options: Dict[str, Any]) -> Dict[str, Any]:
    """Every option with its value: the given ones over the defaults."""
    return {o.name: options.get(o.name, o.default) for o in PROXY_OPTIONS}


def options_hash(options: Dict[str, Any], output_format: str) -> str:
    """A stable hash of the resolved options and output format: equal hashes build equal proxies."""
    every = {k: v for k, v in resolved(options).items() if v is not None or k not in _HASHED_ONLY_WHEN_SET}
    text = json.dumps({"options": every, "format": output_format}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:16]

