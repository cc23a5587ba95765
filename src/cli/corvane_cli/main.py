"""The `corvane` command: proxy, inspect, info and batch.

Exit codes: 0 done, 1 the run failed or built an invalid proxy (the message on standard error),
2 bad usage, 130 interrupted.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
from typing import Any, Dict, Iterator, Optional, Sequence

from . import options as opts

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

DESCRIPTION = """\
Build closed, simplified proxy meshes of triangle meshes, from files to files.

Supported files: .obj, .glb, .gltf, .usd, .usda, .usdc (the output's extension picks its format).
Run `corvane COMMAND --help` for the options of one command."""

EPILOG = """\
examples:
  corvane proxy chair.obj chair_proxy.glb --quality balanced
  corvane inspect chair_proxy.glb --reference chair.obj
  corvane info chair.obj
  corvane batch assets/ --out proxies/ --format usdc --jobs 4 --resume

exit codes: 0 done, 1 the run failed or built an invalid proxy (message on stderr), 2 bad usage,
  130 interrupted (Ctrl-C)

JSON output: numbers that are not finite (NaN, infinity, e.g. bounds of a file holding `v inf 0 1`)
are written as null, so every JSON reader accepts the output.

environment: CORVANE_NUM_THREADS=N caps the work-pool threads of each process (read at import)"""


FIRST_MESH_HELP = ("read only the file's first mesh as stored (untransformed) instead of every "
                   "mesh instance of its scene in world space")


class _Parser(argparse.ArgumentParser):
    """argparse with our usage exit code on every usage error."""

    def error(self, message: str) -> Any:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


class RunFailed(Exception):
    """A run that failed: its message goes to standard error and the exit code is 1."""


@contextlib.contextmanager
def quiet_stderr(enabled: bool) -> Iterator[None]:
    """Sends the module's stage log (written straight to file descriptor 2) to the null device."""
    if not enabled:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


def _json_ready(value: Any) -> Any:
    """The value with every NaN and infinity as None: JSON has no such numbers, and many readers
    refuse the bare NaN and Infinity that Python's json would write."""
    if isinstance(value, dict):
        return {k: _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _print_json(value: Any) -> None:
    print(json.dumps(_json_ready(value), indent=2, allow_nan=False))


def _load(path: str, first_mesh: bool = False) -> Any:
    """The file as one mesh: every mesh instance of its scene in world space, or with first_mesh
    its first mesh as stored."""
    import corvane
    try:
        return corvane.load(path) if first_mesh else corvane.load_scene(path)
    except ValueError as e:
        raise RunFailed(f"load {path}: {e}") from None


def _welded(mesh: Any) -> Any:
    """The mesh with vertices at equal positions merged: a textured file splits the proxy's vertices
    along its texture seams, which the proxy's validity does not see."""
    import numpy as np
    import corvane
    positions, inverse = np.unique(mesh.positions(), axis=0, return_inverse=True)
    indices = inverse.reshape(-1)[mesh.indices()].astype(np.uint32)
    return corvane.Mesh.from_numpy(np.ascontiguousarray(positions), indices)


def cmd_proxy(args: argparse.Namespace) -> int:
    import corvane
    from .worker import readable_path, validity
    options = opts.given_options(args)
    with quiet_stderr(args.quiet):
        # The module writes OUTPUT under a temporary name and renames it when complete, and refuses
        # an OUTPUT that is the INPUT file before reading anything.
        with readable_path(args.input) as source:
            try:
                # The run that reads whole scenes (or, with --first-mesh, the first mesh).
                result = corvane._proxy_from_path_inspected(source, args.output, **options)
            except ValueError as e:
                raise RunFailed(str(e).replace(source, args.input) if source != args.input else str(e)) from None
            result["input_path"] = args.input
            output = _load(args.output, first_mesh=True)
            if options.get("bake") is not None:
                output = _welded(output)
            reference = _load(source, bool(args.first_mesh)) if args.compare else None
        report = corvane.inspect(output, reference)
    _print_json({**result, "inspect": report})
    if result["output_faces"] > result["input_faces"]:
        print(f"corvane proxy: warning: the proxy has {result['output_faces']} faces, more than the "
              f"input's {result['input_faces']}; --target-faces N builds about N faces (or lower "
              "--voxel-res, or --quality fast)", file=sys.stderr)
    judged = validity(report, contains_input=options.get("use_sdf", True) is not False)
    if judged["problems"] and not args.allow_invalid:
        raise RunFailed(f"invalid proxy {args.output}: {', '.join(judged['problems'])} "
                        "(--allow-invalid accepts it)")
    return EXIT_OK


def cmd_inspect(args: argparse.Namespace) -> int:
    import corvane
    with quiet_stderr(args.quiet):
        mesh = _load(args.file, args.first_mesh)
        reference = _load(args.reference, args.first_mesh) if args.reference is not None else None
        report = corvane.inspect(mesh, reference)
    _print_json({"path": args.file, **report})
    return EXIT_OK


def cmd_info(args: argparse.Namespace) -> int:
    import numpy as np
    import corvane
    try:
        with quiet_stderr(True):
            read = corvane._read_for_info(args.file, args.first_mesh)
    except ValueError as e:
        raise RunFailed(f"load {args.file}: {e}") from None
    mesh = read["mesh"]
    positions = mesh.positions()
    info: Dict[str, Any] = {"path": args.file, "format": os.path.splitext(args.file)[1].lstrip("."),
                            "bytes": os.path.getsize(args.file),
                            "reading": "first mesh" if args.first_mesh else "scene",
                            "mesh_instances": read["mesh_instances"],
                            "distinct_meshes": read["distinct_meshes"], "nodes": read["nodes"],
                            "vertices": mesh.vertex_count, "faces": mesh.face_count}
    if len(positions):
        info["bounds"] = [positions.min(axis=0).tolist(), positions.max(axis=0).tolist()]
        info["size"] = np.ptp(positions, axis=0).tolist()
    else:
        info["bounds"] = None
        info["size"] = None
    info["attributes"] = [name for name in ("normals", "uvs") if read[name]]
    if read["unsupported"]:
        info["not_applied"] = read["unsupported"]
    _print_json(info)
    return EXIT_OK


def cmd_batch(args: argparse.Namespace) -> int:
    from . import batch
    from .progress import Progress
    options = opts.given_options(args)
    audit = args.audit or os.path.join(args.out, batch.AUDIT_NAME)

    def warn(text: str) -> None:
        print(f"corvane batch: warning: {text}", file=sys.stderr)

    try:
        tasks = batch.collect(args.sources, args.out, args.format, options, audit_path=audit, warn=warn)
    except batch.BatchError as e:
        raise _UsageError(str(e)) from None
    except (batch.EmptySelection, OSError) as e:
        raise RunFailed(str(e)) from None
    for task in tasks:
        task["allow_invalid"] = args.allow_invalid
    progress = Progress(quiet=args.quiet or args.json)
    try:
        records = batch.run_batch(tasks, jobs=args.jobs, resume=args.resume, audit_path=audit,
                                  scheduler=args.scheduler, report=progress.event)
    except RuntimeError as e:
        raise RunFailed(str(e)) from None
    finally:
        progress.close()
    failed = [r for r in records if r["status"] != "done"]
    done = len(records) - len(failed)
    if args.json:
        _print_json({"done": done, "skipped": progress.skipped, "failed": len(failed), "audit": audit,
                     "failures": [{"input": r["input"], "output": r["output"], "error": r["error"]}
                                  for r in failed]})
    else:
        print(f"batch: {done} done, {progress.skipped} skipped, {len(failed)} failed; audit log {audit}")
        for r in failed:
            print(f"failed: {r['input']}: {r['error']}")
    return EXIT_FAILED if failed else EXIT_OK


class _UsageError(Exception):
    pass


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="corvane", description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    from . import __version__
    parser.add_argument("--version", action="version", version=f"corvane {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    quiet = dict(action="store_true", help="do not print the stage log (progress and timing on stderr)")

    p = sub.add_parser("proxy", help="build the proxy of one mesh file",
                       description="Build the proxy of one mesh file and write it to OUTPUT. Prints the "
                                   "result (counts, seconds) and the inspection of the output as JSON. "
                                   "OUTPUT is written under a hidden temporary name beside it and renamed "
                                   "when complete, so a failed or killed run leaves no partial file and "
                                   "an existing OUTPUT stays as it was; an OUTPUT that is the INPUT file "
                                   "is refused. A proxy that is not closed, edge-manifold and oriented, "
                                   "has self-intersections or (with --compare) leaves part of the input "
                                   "outside is reported as a failure (exit 1) unless --allow-invalid.",
                       epilog="example: corvane proxy chair.obj chair_proxy.glb --voxel-res 256 --remesh 3",
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input", metavar="INPUT", help="mesh file to wrap")
    p.add_argument("output", metavar="OUTPUT", help="proxy file to write (.glb, .usdc, .usda, .obj, ...)")
    p.add_argument("--compare", action="store_true",
                   help="also compare the proxy with the input (containment and surface distances)")
    p.add_argument("--allow-invalid", action="store_true",
                   help="exit 0 even when the proxy is invalid (open, non-manifold, ...)")
    p.add_argument("-q", "--quiet", **quiet)  # type: ignore[arg-type]
    opts.add_proxy_options(p)
    p.set_defaults(run=cmd_proxy)

    p = sub.add_parser("inspect", help="report a mesh's topology, validity and size as JSON",
                       description="Report a mesh file's topology (closed, manifold, components), "
                                   "self-intersections, volume and bounds as JSON.",
                       epilog="example: corvane inspect chair_proxy.glb --reference chair.obj")
    p.add_argument("file", metavar="FILE", help="mesh file to inspect")
    p.add_argument("--reference", metavar="FILE",
                   help="mesh to compare with, such as the input of a proxy: adds how much of its "
                        "surface lies inside FILE and the distances between the two surfaces")
    p.add_argument("--first-mesh", action="store_true", help=FIRST_MESH_HELP)
    p.add_argument("-q", "--quiet", **quiet)  # type: ignore[arg-type]
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("info", help="scene, counts, bounds and attributes of a mesh file",
                       description="Print a mesh file's scene (mesh instances, distinct meshes, glTF "
                                   "nodes or USD prims), vertex and face counts, bounds and the "
                                   "attributes it stores (normals, uvs) as JSON.")
    p.add_argument("file", metavar="FILE", help="mesh file")
    p.add_argument("--first-mesh", action="store_true", help=FIRST_MESH_HELP)
    p.set_defaults(run=cmd_info)

    p = sub.add_parser(
        "batch", help="build proxies of many files, resumable, locally or on a Dask cluster",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Build one proxy per input file below --out, keeping the inputs' relative layout.\n\n"
                    "SRC is a folder (searched recursively for mesh files), a glob pattern (quote it;\n"
                    "** matches folders), a mesh file, or a manifest (.jsonl: one JSON object per line\n"
                    'with "input", optionally "output" (below --out) and "options" (proxy options by\n'
                    "their Python names, over the command line's)).\n\n"
                    "Mesh files are found by extension in any case (.obj, .OBJ); symbolic links to\n"
                    "folders are followed once (a folder reached again is skipped with a warning).\n"
                    "The output folder, the audit log and an earlier run's proxies are never taken\n"
                    "as inputs. An output path that would replace an input file, or a manifest\n"
                    '"output" leading outside --out, is refused before anything runs. Sources that\n'
                    "match no mesh file at all end the batch with exit code 1.\n\n"
                    "Every finished asset appends one JSON line to the audit log: input, output,\n"
                    "their resolved paths, options_hash, counts, seconds, inspect summary, validity\n"
                    "(closed, manifold, oriented, self_intersections, inside: the share of the\n"
                    "input inside the proxy; problems), status (done or failed) and error.\n"
                    "An invalid proxy fails its asset unless --allow-invalid. Outputs are written\n"
                    "under a hidden temporary name and renamed when complete. A broken input fails\n"
                    "its own record; the batch goes on. Exit code 1 when any asset failed, 130 on\n"
                    "Ctrl-C. The workers' stage logs are not shown; a progress display is.",
        epilog="examples:\n"
               "  corvane batch assets/ --out proxies/ --jobs 4\n"
               "  corvane batch 'assets/**/*.obj' --out proxies/ --format usdc --resume\n"
               "  corvane batch assets/ --out proxies/ --scheduler tcp://scheduler:8786")
    p.add_argument("sources", metavar="SRC", nargs="+", help="folder, glob pattern, mesh file or manifest")
    p.add_argument("--out", metavar="DIR", required=True, help="output folder")
    p.add_argument("--format", choices=("glb", "usdc", "usda", "obj"), default="glb",
                   help="output format (default glb)")
    p.add_argument("--jobs", "-j", type=opts.positive, default=os.cpu_count() or 1, metavar="N",
                   help="worker processes (default: one per processor); each gets an equal share of "
                        "the processors for its work-pool threads")
    p.add_argument("--resume", action="store_true",
                   help="skip assets whose audit record says done with the same options and whose "
                        "output exists (paths are compared once resolved, from any working folder)")
    p.add_argument("--allow-invalid", action="store_true",
                   help="record an invalid proxy (open, non-manifold, ...) as done rather than failed")
    p.add_argument("--json", action="store_true",
                   help="print the summary as JSON (done, skipped, failed, audit, failures) on stdout")
    p.add_argument("--audit", metavar="FILE", help=f"audit log (default DIR/corvane-audit.jsonl)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on a Dask distributed scheduler (tcp://host:8786) instead of local "
                        "workers; needs pip install corvane[distributed]")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress display, only the summary")
    opts.add_proxy_options(p)
    p.set_defaults(run=cmd_batch)
    return parser


def _stdout_lost() -> None:
    """Points standard output at the null device once its reader went away (`corvane info x |
    head -1`), so the flush at interpreter exit of what is still buffered stays quiet instead of
    turning the exit code into 120."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _run(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    try:
        return int(args.run(args))
    except _UsageError as e:
        parser.exit(EXIT_USAGE, f"corvane {args.command}: error: {e}\n")
    except RunFailed as e:
        print(f"corvane {args.command}: {e}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("corvane: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        _stdout_lost()  # nothing is left to say
        return EXIT_FAILED
    except BaseException as e:  # the module's internal fault derives from BaseException
        import corvane
        if not isinstance(e, corvane.InternalError):
            raise
        print(f"corvane {args.command}: internal fault: {e}", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_FAILED


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    code = _run(parser, args)
    # Buffered output is written here, where a reader that went away is still a failure of the
    # command (exit 1) rather than an error of the interpreter's exit.
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except BrokenPipeError:
        _stdout_lost()
        return code or EXIT_FAILED
    return code


if __name__ == "__main__":
    sys.exit(main())
