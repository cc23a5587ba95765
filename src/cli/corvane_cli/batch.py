"""Batch runs: collect the assets, skip the ones a previous run finished, build the rest on local
worker processes (or a Dask cluster) and append one audit record per asset as it finishes."""
from __future__ import annotations

import collections
import contextlib
import fnmatch
import glob
import json
import multiprocessing
import multiprocessing.connection
import os
import sys
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Set, Tuple

from . import options as opts
from .worker import failed_record, run_asset

MESH_EXTENSIONS = (".obj", ".glb", ".gltf", ".usd", ".usda", ".usdc")
FORMATS = ("glb", "usdc", "usda", "obj")
MANIFEST_EXTENSIONS = (".jsonl", ".ndjson")
AUDIT_NAME = "corvane-audit.jsonl"

Task = Dict[str, Any]
Record = Dict[str, Any]


class BatchError(Exception):
    """A batch that cannot start: a missing source, a bad manifest line, two inputs with one output."""


class EmptySelection(Exception):
    """The sources name no mesh file at all."""


def _is_mesh(path: str) -> bool:
    """A mesh file by its extension, in any case (.obj, .OBJ); hidden files are left out."""
    name = os.path.basename(path)
    return not name.startswith(".") and os.path.splitext(name)[1].lower() in MESH_EXTENSIONS


def _glob_root(pattern: str) -> str:
    """The folder part of a glob pattern before its first wildcard: outputs keep the layout below it."""
    parts = []
    for part in pattern.split(os.sep):
        if glob.has_magic(part):
            break
        parts.append(part)
    root = os.sep.join(parts)
    return root if os.path.isdir(root) else (os.path.dirname(root) or ".")


def _split(path: str) -> List[str]:
    return [part for part in path.split(os.sep) if part not in ("", ".")]


def _match(pattern: List[str], parts: List[str]) -> bool:
    """Glob matching by path components: ** matches any number of folders, the other wildcards
    stay within one component and do not match a leading dot."""
    if not pattern:
        return not parts
    if pattern[0] == "**":
        return any(_match(pattern[1:], parts[i:]) for i in range(len(parts) + 1))
    if not parts or (parts[0].startswith(".") and not pattern[0].startswith(".")):
        return False
    return fnmatch.fnmatchcase(parts[0], pattern[0]) and _match(pattern[1:], parts[1:])


def _inside(path: str, folder: str) -> bool:
    """Whether resolved `path` is `folder` or lies below it (both resolved)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


class _Selection:
    """Collects the input files of the folder and glob sources: each file once (by its resolved
    path), nothing inside the output folder, not the audit log; warns about what it skips."""

    def __init__(self, out_dir: str, audit_path: str, warn: Callable[[str], None]) -> None:
        self.out_real = os.path.realpath(out_dir)
        self.audit_real = os.path.realpath(audit_path)
        self.warn = warn
        self.seen: Set[str] = set()

    def _excluded_folder(self, real: str, root_real: str) -> bool:
        # The output folder is left out when it lies inside a source folder; a source folder that is
        # the output folder itself (or lies inside it) is still read, and there the outputs of this
        # batch are told apart by collect().
        return _inside(real, self.out_real) and not _inside(root_real, self.out_real)

    def take(self, path: str) -> bool:
        real = os.path.realpath(path)
        if real in self.seen or real == self.audit_real:
            return False
        self.seen.add(real)
        return True

    def _walk(self, top: str) -> Iterator[str]:
        """The files below `top`, following symbolic links to folders once each: a folder reached
        again (a link loop, or two links to one folder) is skipped with a warning. Hidden folders
        and the output folder (when it lies inside `top`) are left out."""
        root_real = os.path.realpath(top)
        visited = {root_real}
        for folder, dirs, files in os.walk(top, followlinks=True):
            kept = []
            for d in sorted(dirs):
                if d.startswith("."):
                    continue
                path = os.path.join(folder, d)
                real = os.path.realpath(path)
                if self._excluded_folder(real, root_real):
                    continue
                if real in visited:
                    self.warn(f"skipping {path}: a symbolic link to a folder already searched ({real})")
                    continue
                visited.add(real)
                kept.append(d)
            dirs[:] = kept
            for name in sorted(files):
                yield os.path.join(folder, name)

    def folder(self, source: str) -> List[Tuple[str, str]]:
        return [(p, os.path.relpath(p, source)) for p in self._walk(source)
                if _is_mesh(p) and os.path.isfile(p) and self.take(p)]

    def pattern(self, source: str) -> List[Tuple[str, str]]:
        """The files a glob pattern matches, each once. A pattern with ** is matched against the
        walk of its root folder (links followed once), so a link loop cannot multiply it."""
        root = _glob_root(source)
        if "**" in source:
            parts = _split(os.path.relpath(source, root))
            matches = [p for p in self._walk(root) if _match(parts, _split(os.path.relpath(p, root)))]
        else:
            root_real = os.path.realpath(root)
            matches = [p for p in sorted(glob.glob(source))
                       if not self._excluded_folder(os.path.dirname(os.path.realpath(p)), root_real)]
        found, repeats = [], 0
        for p in matches:
            if not (os.path.isfile(p) and _is_mesh(p)):
                continue
            if self.take(p):
                found.append((p, os.path.relpath(p, root)))
            elif os.path.realpath(p) != self.audit_real:
                repeats += 1
        if repeats:
            self.warn(f"{source}: skipped {repeats} matches that name a file already taken (symbolic links)")
        return found

    def sources(self, source: str) -> List[Tuple[str, str]]:
        """(input path, path relative to the output folder) for one folder, glob or file."""
        if os.path.isdir(source):
            return self.folder(source)
        if glob.has_magic(source):
            return self.pattern(source)
        if os.path.isfile(source):
            return [(source, os.path.basename(source))] if self.take(source) else []
        raise BatchError(f"no such file or folder: {source}")


def _inside_out(output: str, out_dir: str) -> bool:
    out_real = os.path.realpath(out_dir)
    return _inside(os.path.realpath(os.path.join(out_dir, output)), out_real)


def _manifest(path: str, out_dir: str, fmt: str, base_options: Dict[str, Any]) -> List[Task]:
    """Tasks from a manifest: JSON lines with "input", and optionally "output" (a path below the
    output folder; one that leads outside it is refused) and "options" (over the command line's).
    A leading byte-order mark is allowed."""
    tasks = []
    folder = os.path.dirname(path)
    with open(path, encoding="utf-8-sig") as f:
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
            if not isinstance(output, str) or not output:
                raise BatchError(f"{where}: \"output\" must be a path")
            if not _inside_out(output, out_dir):
                raise BatchError(f"{where}: \"output\" {output!r} leads outside the output folder {out_dir}")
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
            "options_hash": opts.options_hash(options, fmt),
            "input_realpath": os.path.realpath(source), "output_realpath": os.path.realpath(output)}


def collect(sources: Iterable[str], out_dir: str, fmt: str, options: Dict[str, Any],
            audit_path: Optional[str] = None, warn: Callable[[str], None] = lambda _: None) -> List[Task]:
    """One task per input, in a stable order. Leaves out the output folder, the audit log and
    files that are outputs of this batch (an earlier run's proxies when the output folder is a
    source folder); refuses an output that would replace its own input, and two inputs that would
    write one output. An empty selection is an error that names the sources."""
    audit_path = audit_path or os.path.join(out_dir, AUDIT_NAME)
    selection = _Selection(out_dir, audit_path, warn)
    tasks: List[Task] = []
    for source in sources:
        if os.path.isfile(source) and source.lower().endswith(MANIFEST_EXTENSIONS):
            tasks += _manifest(source, out_dir, fmt, options)
            continue
        for path, rel in selection.sources(source):
            output = os.path.join(out_dir, os.path.splitext(rel)[0] + "." + fmt)
            tasks.append(_task(path, output, options, fmt))
    if not tasks:
        raise EmptySelection(f"no mesh files found in {', '.join(sources)} "
                             f"(looked for {', '.join(MESH_EXTENSIONS)} in any case)")
    # A source that a task of this batch would write is either a proxy of an earlier run (the audit
    # log lists it as an output: left out) or a file of the user's, which is never written over.
    earlier = {_record_key(r)[1] for r in read_audit(audit_path).values()}
    writers: Dict[str, List[Task]] = collections.defaultdict(list)
    for t in tasks:
        writers[t["output_realpath"]].append(t)
    kept = []
    for t in tasks:
        written_by = writers.get(t["input_realpath"], [])
        if not written_by and os.path.exists(t["output"]) and os.path.samefile(t["input"], t["output"]):
            written_by = [t]  # the same file under another name (a hard link)
        if not written_by:
            kept.append(t)
        elif t["input_realpath"] in earlier:
            continue
        elif t in written_by:
            raise BatchError(f"{t['input']}: the output {t['output']} would replace the input; "
                             "choose another --out or --format")
        else:
            w = written_by[0]
            raise BatchError(f"{w['input']}: the output {w['output']} would replace the input "
                             f"{t['input']}; choose another --out or --format")
    tasks = kept
    seen: Dict[str, str] = {}
    for t in tasks:
        key = t["output_realpath"]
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


def _record_key(record: Record) -> Tuple[str, str]:
    """A record's (input, output) as resolved paths; records of older runs hold only the paths as
    typed, resolved here against the current folder."""
    return (record.get("input_realpath") or os.path.realpath(record["input"]),
            record.get("output_realpath") or os.path.realpath(record["output"]))


def read_audit(path: str) -> Dict[Tuple[str, str], Record]:
    """The latest readable record per resolved (input, output); torn or foreign lines are skipped."""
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
                    latest[_record_key(record)] = record
    except (FileNotFoundError, NotADirectoryError):
        pass
    return latest


def finished(task: Task, previous: Dict[Tuple[str, str], Record]) -> bool:
    """Whether a previous run built this asset with the same options and its output is in place."""
    record = previous.get((task["input_realpath"], task["output_realpath"]))
    return (record is not None and record.get("status") == "done"
            and record.get("options_hash") == task["options_hash"] and os.path.isfile(task["output"]))


def _temporaries(output: str, pid: str = "*") -> List[str]:
    """The temporary files that the module's writer makes beside `output` (".NAME.PID-N.tmp"),
    of one process or of any."""
    folder, name = os.path.split(output)
    return glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(name)}.{pid}-*.tmp"))


def remove_temporaries(output: str, pid: int) -> None:
    """Removes what a worker process that died while writing `output` left of its temporary file."""
    for path in _temporaries(output, str(pid)):
        with contextlib.suppress(OSError):
            os.remove(path)


def remove_stale_temporaries(tasks: List[Task]) -> None:
    """Removes temporary files that writers of an earlier, killed run left beside the outputs: those
    of processes that no longer exist."""
    for task in tasks:
        for path in _temporaries(task["output"]):
            pid = os.path.basename(path).rsplit(".", 2)[-2].split("-")[0]
            if pid.isdigit() and not _alive(int(pid)):
                with contextlib.suppress(OSError):
                    os.remove(path)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def threads_per_worker(jobs: int) -> int:
    """Work-pool threads for each of `jobs` workers so that together they fill the machine once."""
    return max(1, (os.cpu_count() or 1) // max(1, jobs))


def _worker_main(conn: Any, threads: int, run: Callable[[Task], Record]) -> None:
    """A local worker process: builds the assets it is sent until it is sent None."""
    os.environ["CORVANE_NUM_THREADS"] = str(threads)
    # numpy comes in with the module; its linear-algebra library would start a thread per processor
    # in every worker for work the workers never give it.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    try:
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
    except (KeyboardInterrupt, BrokenPipeError, ConnectionError, EOFError):
        # Ctrl-C reaches the whole process group; the batch process reports it once. A batch
        # process that went away leaves nobody to send a record to. Either way: end quietly.
        return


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
            for task in self.tasks:  # a worker killed while writing leaves its temporary file
                remove_temporaries(task["output"], self.process.pid)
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
                    remove_temporaries(task["output"], w.process.pid)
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
    remove_stale_temporaries(todo)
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
