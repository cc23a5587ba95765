"""One asset of a batch: build its proxy, judge its validity, return its audit record.

Runs in worker processes (local pool or Dask workers); imports the extension module lazily so that
the thread cap in the environment is set before the module reads it at import. The module writes
each output under a temporary name and renames it into place, so a failed or killed asset leaves
no partial file.
"""
from __future__ import annotations

import contextlib
import os
import tempfile
import time
from typing import Any, Dict, Iterator, List, Mapping, Optional

THREADS_VARIABLE = "CORVANE_NUM_THREADS"
QUIET_VARIABLE = "CORVANE_QUIET"

COUNT_KEYS = ("input_vertices", "input_faces", "output_vertices", "output_faces")
INSPECT_SUMMARY_KEYS = ("closed", "edge_manifold", "oriented", "components", "self_intersections",
                        "degenerate_triangles", "volume", "inside")

# The share of the input's surface samples that must lie inside a signed-distance proxy. The
# samples sit on the input surface and the proxy stands off outward, so a sound proxy holds all.
INSIDE_REQUIRED = 0.999


def failed_record(task: Dict[str, Any], error: str) -> Dict[str, Any]:
    """The audit record of an asset that produced no usable proxy."""
    record = {"input": task["input"], "output": task["output"], "options_hash": task["options_hash"]}
    record.update({k: task[k] for k in ("input_realpath", "output_realpath") if k in task})
    record.update(counts=None, seconds=None, inspect=None, validity=None, status="failed", error=error)
    return record


def validity(inspection: Mapping[str, Any], *, contains_input: bool) -> Dict[str, Any]:
    """The proxy's validity from its inspection: closed, manifold, oriented, self-intersections and
    inside share (of the input's surface, when `inspection` compared with the input), and the
    problems found ("problems": [] for a valid proxy). `contains_input` says whether containment is
    promised (the signed-distance path) and so decides."""
    oriented = inspection.get("oriented")  # absent from inspections that do not report it
    inside = inspection.get("inside")
    found = {"closed": inspection.get("closed"), "manifold": inspection.get("edge_manifold"),
             "oriented": oriented, "self_intersections": inspection.get("self_intersections"),
             "inside": inside}
    problems: List[str] = []
    if not found["closed"]:
        problems.append("open")
    if not found["manifold"]:
        problems.append("not edge-manifold")
    if oriented is False:
        problems.append("not oriented")
    if found["self_intersections"]:
        problems.append(f"{found['self_intersections']} self-intersections")
    if contains_input and isinstance(inside, float) and not inside >= INSIDE_REQUIRED:
        problems.append(f"holds only {inside:.1%} of the input")
    return {**found, "problems": problems}


@contextlib.contextmanager
def readable_path(path: str) -> Iterator[str]:
    """A name under which the module reads `path`: `path` itself, or for an extension in capitals
    (.OBJ), which the module's format choice does not take, a link with the extension in lower
    case, beside the file (so the files a glTF names resolve as before) or else in a private
    temporary folder. Only the link and folder made here are removed afterwards."""
    stem, ext = os.path.splitext(path)
    if ext == ext.lower():
        yield path
        return
    target = os.path.abspath(path)
    made_folder: Optional[str] = None
    link = None
    for folder in (os.path.dirname(target), None):
        if folder is None:
            made_folder = folder = tempfile.mkdtemp(prefix="corvane-")
        candidate = os.path.join(folder, f".{os.path.basename(stem)}.{os.getpid()}-link{ext.lower()}")
        try:
            os.symlink(target, candidate)
        except OSError:
            continue
        link = candidate
        break
    try:
        yield link if link is not None else path
    finally:
        if link is not None:
            os.remove(link)
        if made_folder is not None:
            os.rmdir(made_folder)


def _named_as_typed(message: str, link: str, path: str) -> str:
    return message.replace(link, path) if link != path else message


def run_asset(task: Dict[str, Any], threads: Optional[int] = None) -> Dict[str, Any]:
    """Builds one proxy; returns the audit record of the asset. Module errors (a bad input file, a
    failed write) and an invalid proxy (unless the task allows it) fail the record; they are not
    raised."""
    # Both are read when the module is imported: set them first. A batch shows progress instead of
    # the workers' stage logs, which would interleave.
    if threads is not None:
        os.environ.setdefault(THREADS_VARIABLE, str(threads))
    os.environ.setdefault(QUIET_VARIABLE, "1")
    import corvane

    started = time.monotonic()
    record: Dict[str, Any] = {"input": task["input"], "output": task["output"],
                              "options_hash": task["options_hash"]}
    for key in ("input_realpath", "output_realpath"):
        if key in task:
            record[key] = task[key]
    output = task["output"]
    try:
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
        with readable_path(task["input"]) as source:
            try:
                # The summary inspects the proxy as built rather than reading the file back: a second
                # read and a second self-intersection search would cost a small asset nearly half again.
                result = corvane._proxy_from_path_inspected(source, output, **task["options"])
            except ValueError as error:
                raise ValueError(_named_as_typed(str(error), source, task["input"])) from None
    except (ValueError, OSError, corvane.InternalError) as error:
        record.update(counts=None, seconds=round(time.monotonic() - started, 6), inspect=None,
                      validity=None, status="failed", error=str(error))
        return record
    inspection: Dict[str, Any] = dict(result["inspect"])
    judged = validity(inspection, contains_input=task["options"].get("use_sdf", True) is not False)
    ok = not judged["problems"] or task.get("allow_invalid", False)
    record.update(
        counts={k: v for k, v in result.items() if k in COUNT_KEYS},
        seconds=round(time.monotonic() - started, 6),
        inspect={k: inspection[k] for k in INSPECT_SUMMARY_KEYS if k in inspection},
        validity=judged,
        status="done" if ok else "failed",
        error=None if ok else "invalid proxy: " + ", ".join(judged["problems"]))
    return record
