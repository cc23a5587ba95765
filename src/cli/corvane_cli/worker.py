"""One asset of a batch: build its proxy under a temporary name, summarise it, rename it into place.

Runs in worker processes (local pool or Dask workers); imports the extension module lazily so that
the thread cap in the environment is set before the module reads it at import.
"""
from __future__ import annotations

import contextlib
import os
import time
from typing import Any, Dict, Iterator, Optional

THREADS_VARIABLE = "CORVANE_NUM_THREADS"
QUIET_VARIABLE = "CORVANE_QUIET"

COUNT_KEYS = ("input_vertices", "input_faces", "output_vertices", "output_faces")
INSPECT_SUMMARY_KEYS = ("closed", "edge_manifold", "components", "self_intersections",
                        "degenerate_triangles", "volume")


def temporary_path(output: str) -> str:
    """The name an output is written under until it is complete: hidden, same folder, same
    extension (the extension picks the file format)."""
    folder, name = os.path.split(output)
    stem, ext = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.partial{ext}")


@contextlib.contextmanager
def staged_output(output: str) -> Iterator[str]:
    """Yields the temporary name to write `output` under and renames it into place when the block
    completes; however else the block ends (a failed or interrupted write), the temporary file is
    removed, so no half-written file is left, least of all under the final name. A module error that
    names the temporary file names `output` instead."""
    temporary = temporary_path(output)
    try:
        yield temporary
        os.replace(temporary, output)
    except ValueError as error:
        prefix = f"save {temporary}: "
        if str(error).startswith(prefix):
            raise ValueError(f"save {output}: {str(error)[len(prefix):]}") from None
        raise
    finally:
        if os.path.lexists(temporary):
            os.remove(temporary)


def run_asset(task: Dict[str, Any], threads: Optional[int] = None) -> Dict[str, Any]:
    """Builds one proxy; returns the audit record of the asset. Module errors (a bad input file, a
    failed write) fail the record; they are not raised."""
    # Both are read when the module is imported: set them first. A batch shows progress instead of
    # the workers' stage logs, which would interleave.
    if threads is not None:
        os.environ.setdefault(THREADS_VARIABLE, str(threads))
    os.environ.setdefault(QUIET_VARIABLE, "1")
    import corvane

    started = time.monotonic()
    record: Dict[str, Any] = {"input": task["input"], "output": task["output"],
                              "options_hash": task["options_hash"]}
    output = task["output"]
    try:
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
        with staged_output(output) as temporary:
            # The summary inspects the proxy as built rather than reading the file back: a second
            # read and a second self-intersection search would cost a small asset nearly half again.
            result = corvane._proxy_from_path_inspected(task["input"], temporary, **task["options"])
    except (ValueError, OSError, corvane.InternalError) as error:
        record.update(counts=None, seconds=round(time.monotonic() - started, 6), inspect=None,
                      status="failed", error=str(error))
        return record
    record.update(
        counts={k: v for k, v in result.items() if k in COUNT_KEYS},
        seconds=round(time.monotonic() - started, 6),
        inspect={k: v for k, v in result["inspect"].items() if k in INSPECT_SUMMARY_KEYS},
        status="done", error=None)
    return record
