"""Batch runs: collect the assets, skip the ones a previous run finished, build the rest on local
worker processes (or a Dask cluster) and append one audit record per asset as it finishes."""
from __future__ import annotations

import collections
import glob
import json
import multiprocessing
import multiprocessing.connection
import os
import sys
from typing import Any, Callable, Deque, Dict, Iterable, List, Optional, Tuple

from . import options as opts
from .worker import run_asset

MESH_EXTENSIONS = (".obj", ".glb", ".gltf", ".usd", ".usda", ".usdc")
FORMATS = ("glb", "usdc", "usda", "obj")
MANIFEST_EXTENSIONS = (".jsonl", ".ndjson")
AUDIT_NAME = "corvane-audit.jsonl"

Task = Dict[str, Any]
Record = Dict[str, Any]


class BatchError(Exception):
    """A batch that cannot start: a missing source, a bad manifest line, two inputs with one output."""


def _is_mesh(path: str) -> bool:
    name = os.path.basename(path)
    return not name.startswith(".") and os.path.splitext(name)[1] in MESH_EXTENSIONS


def _glob_root(pattern: str) -> str:
    """The folder part of a glob pattern before its first wildcard: outputs keep the layout below it."""
    parts = []
    for part in pattern.split(os.sep):
        if glob.has_magic(part):
            break
        parts.append(part)
    root = os.sep.join(parts)
    return root if os.path.isdir(root) else (os.path.dirname(root) or ".")


def _sources(source: str) -> List[Tuple[str, str]]:
    """(input path, path relative to the output folder) for one folder, glob or file."""
    if os.path.isdir(source):
        found = []
        for folder, dirs, files in os.walk(source):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                path = os.path.join(folder, name)
                if _is_mesh(path):
                    found.append((path, os.path.relpath(path, source)))
        return found
    if glob.has_magic(source):
        root = _glob_root(source)
        return [(p, os.path.relpath(p, root)) for p in sorted(glob.glob(source, recursive=True))
                if os.path.isfile(p) and _is_mesh(p)]
    if os.path.isfile(source):
        return [(source, os.path.basename(source))]
    raise BatchError(f"no such file or folder: {source}")


def _manifest(path: str, out_dir: str, fmt: str, base_options: Dict[str, Any]) -> List[Task]:
    """Tasks from a manifest: JSON lines with "input", and optionally "output" (relative paths are
    taken below the output folder) and "options" (over the command line's)."""
    tasks = []
    folder = os.path.dirname(path)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            where = f"{path}:{number}"
            try:
                entry = json.loads(line)
            except json.JSONDecodeError as e:
                raise BatchError(f"{where}: not a JSON line: {e.msg}") from None
            if not isinstance(entry, dict) or not isinstance(entry.get("input"), str):
                raise BatchError(f"{where}: a line needs an \"input\" path")
            source = os.path.join(folder, entry["input"])
            output = entry.get("output")
            if output is None:
                output = os.path.splitext(os.path.basename(source))[0] + "." + fmt
            if not isinstance(output, str):
                raise BatchError(f"{where}: \"output\" must be a path")
            given = entry.get("options", {})
            if not isinstance(given, dict):
                raise BatchError(f"{where}: \"options\" must be an object")
            try:
                options = {**base_options, **opts.validate(given)}
            except ValueError as e:
                raise BatchError(f"{where}: {e}") from None
            output = os.path.join(out_dir, output)
            out_fmt = os.path.splitext(output)[1].lstrip(".")
            tasks.append(_task(source, output, options, out_fmt))
    return tasks


def _task(source: str, output: str, options: Dict[str, Any], fmt: str) -> Task:
    return {"input": source, "output": output, "options": options,
            "options_hash": opts.options_hash(options, fmt)}


def collect(sources: Iterable[str], out_dir: str, fmt: str, options: Dict[str, Any]) -> List[Task]:
    """One task per input, in a stable order; refuses two inputs that would write one output."""
    tasks: List[Task] = []
    for source in sources:
        if os.path.isfile(source) and source.endswith(MANIFEST_EXTENSIONS):
            tasks += _manifest(source, out_dir, fmt, options)
            continue
        for path, rel in _sources(source):
            output = os.path.join(out_dir, os.path.splitext(rel)[0] + "." + fmt)
            tasks.append(_task(path, output, options, fmt))
    seen: Dict[str, str] = {}
    for t in tasks:
        key = os.path.normpath(os.path.abspath(t["output"]))
        if key in seen:
            raise BatchError(f"{seen[key]} and {t['input']} would both write {t['output']}")
        seen[key] = t["input"]
    return tasks


class AuditLog:
    """The batch's audit log: JSON lines appended and flushed one record at a time, so a killed
    run loses at most the record it was writing."""

    def __init__(self, path: str) -> None:
        self.path = path
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        self._file = open(path, "a+b")
        # A run killed halfway through a write leaves a last line without its line feed; start on a
        # new line so the next record stays readable.
        self._file.seek(0, os.SEEK_END)
        if self._file.tell() > 0:
            self._file.seek(-1, os.SEEK_END)
            if self._file.read(1) != b"\n":
                self._file.write(b"\n")
                self._file.flush()

    def append(self, record: Record) -> None:
        self._file.write((json.dumps(record) + "\n").encode("utf-8"))
        self._file.flush()

    def close(self) -> None:
        self._file.close()


def read_audit(path: str) -> Dict[Tuple[str, str], Record]:
    """The latest readable record per (input, output); torn or foreign lines are skipped."""
    latest: Dict[Tuple[str, str], Record] = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except json.JSONDecodeError:
                    continue
                if isinstance(record, dict) and isinstance(record.get("input"), str) \
                        and isinstance(record.get("output"), str):
                    latest[(record["input"], record["output"])] = record
    except FileNotFoundError:
        pass
    return latest


def finished(task: Task, previous: Dict[Tuple[str, str], Record]) -> bool:
    """Whether a previous run built this asset with the same options and its output is in place."""
    record = previous.get((task["input"], task["output"]))
    return (record is not None and record.get("status") == "done"
            and record.get("options_hash") == task["options_hash"] and os.path.isfile(task["output"]))


def failed_record(task: Task, error: str) -> Record:
    return {"input": task["input"], "output": task["output"], "options_hash": task["options_hash"],
            "counts": None, "seconds": None, "inspect": None, "status": "failed", "error": error}


def threads_per_worker(jobs: int) -> int:
    """Work-pool threads for each of `jobs` workers so that together they fill the machine once."""
    return max(1, (os.cpu_count() or 1) // max(1, jobs))


def _worker_main(conn: Any, threads: int, run: Callable[[Task], Record]) -> None:
    """A local worker process: builds the assets it is sent until it is sent None."""
    os.environ["CORVANE_NUM_THREADS"] = str(threads)
    # numpy comes in with the module; its linear-algebra library would start a thread per processor
    # in every worker for work the workers never give it.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    while True:
        try:
            task = conn.recv()
        except EOFError:
            return
        if task is None:
            return
        try:
            record = run(task)
        except Exception as error:  # not a module error: still fail only this asset
            record = failed_record(task, f"{type(error).__name__}: {error}")
        conn.send(record)


# A worker keeps a second asset queued while assets are short, so that it starts the next one
# without waiting for the round trip through this process (which on a busy machine can take as
# long as a small asset). Long assets are sent one at a time: a queued asset could otherwise wait
# behind a long one while another worker has nothing left to do.
SHORT_ASSET_SECONDS = 1.0


class _Worker:
    def __init__(self, context: Any, threads: int, run: Callable[[Task], Record]) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(child, threads, run), daemon=True)
        self.process.start()
        child.close()
        self.tasks: Deque[Task] = collections.deque()  # sent, in the order the worker takes them
        self.asked_to_stop = False

    def ask_to_stop(self) -> None:
        if self.asked_to_stop:
            return
        self.asked_to_stop = True
        try:
            self.conn.send(None)
        except OSError:
            pass

    def stop(self) -> None:
        self.ask_to_stop()
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()


def run_local(tasks: List[Task], jobs: int, on_record: Callable[[Record], None],
              run: Callable[[Task], Record] = run_asset) -> None:
    """Builds the tasks on `jobs` worker processes. A worker that dies (killed, out of memory) fails
    only the asset it was building; that asset is tried once more on a fresh worker, and the assets
    queued behind it go back to the others."""
    context = multiprocessing.get_context("spawn")
    threads = threads_per_worker(jobs)
    pending: Deque[Task] = collections.deque(tasks)
    deaths: Dict[int, int] = collections.defaultdict(int)
    workers = [_Worker(context, threads, run) for _ in range(min(jobs, len(tasks)))]
    recent_seconds = SHORT_ASSET_SECONDS  # a running mean of the assets' seconds
    try:
        while True:
            depth = 2 if recent_seconds < SHORT_ASSET_SECONDS and len(pending) >= len(workers) else 1
            for w in workers:
                while pending and len(w.tasks) < depth:
                    w.tasks.append(pending.popleft())
                    try:
                        w.conn.send(w.tasks[-1])
                    except OSError:  # the worker died just now: noticed below, the task goes back
                        break
            busy = [w for w in workers if w.tasks]
            if not busy:
                break
            multiprocessing.connection.wait([w.conn for w in busy] + [w.process.sentinel for w in busy])
            for i, w in enumerate(workers):
                try:
                    while w.tasks and w.conn.poll():
                        record = w.conn.recv()
                        w.tasks.popleft()
                        if isinstance(record.get("seconds"), float):
                            recent_seconds += (record["seconds"] - recent_seconds) / 4
                        on_record(record)
                except (EOFError, OSError):
                    pass
                if w.tasks and not w.process.is_alive():
                    code = w.process.exitcode
                    w.stop()
                    workers[i] = _Worker(context, threads, run)
                    task = w.tasks.popleft()
                    pending.extendleft(reversed(w.tasks))
                    deaths[id(task)] += 1
                    if deaths[id(task)] < 2:
                        pending.appendleft(task)
                    else:
                        on_record(failed_record(task, f"worker died (exit code {code}) twice"))
    finally:
        # All are asked first, so that they wind down side by side rather than one after another.
        for w in workers:
            w.ask_to_stop()
        for w in workers:
            w.stop()


def run_batch(tasks: List[Task], *, jobs: int, resume: bool, audit_path: str,
              scheduler: Optional[str], report: Callable[[str, Any], None]) -> List[Record]:
    """Runs a batch and returns the records of this run; `report` receives progress events
    ("start", count of assets to build), ("skip", count), ("record", record)."""
    todo = tasks
    if resume:
        previous = read_audit(audit_path)
        todo = [t for t in tasks if not finished(t, previous)]
    report("skip", len(tasks) - len(todo))
    report("start", len(todo))
    records: List[Record] = []
    log = AuditLog(audit_path)

    def on_record(record: Record) -> None:
        log.append(record)
        records.append(record)
        report("record", record)

    try:
        if scheduler is not None:
            from .dask_runner import run_dask
            run_dask(todo, scheduler, on_record)
        elif todo:
            run_local(todo, jobs, on_record)
    finally:
        log.close()
    return records
