"""The batch on a Dask distributed cluster: small assets go a few to a task, the others one to a
task; records are gathered into the audit log as their tasks complete.

Needs the optional extra: pip install corvane[distributed].
"""
from __future__ import annotations

import os
from typing import Any, Callable, Dict, List

from .worker import run_asset

Task = Dict[str, Any]
Record = Dict[str, Any]

# Each task costs the scheduler, the worker and this client some milliseconds of their own, as
# much as a small asset takes to build. Inputs below SMALL_INPUT_BYTES are therefore sent up to
# GROUP_SIZE to a task, as long as every worker still gets GROUPS_PER_WORKER tasks or more to
# balance the load with. A group's records arrive when the whole group is done, so the group stays
# short: a killed batch rebuilds at most one group's worth of small assets per worker.
SMALL_INPUT_BYTES = 1 << 20
GROUP_SIZE = 8
GROUPS_PER_WORKER = 4


def group_tasks(tasks: List[Task], workers: int) -> List[List[Task]]:
    """The tasks in submission order: runs of small inputs in groups, every other input alone."""
    def small(task: Task) -> bool:
        try:
            return os.path.getsize(task["input"]) < SMALL_INPUT_BYTES
        except OSError:  # a missing input fails its own record quickly
            return True

    smalls = [t for t in tasks if small(t)]
    size = max(1, min(GROUP_SIZE, len(smalls) // (max(1, workers) * GROUPS_PER_WORKER)))
    groups = [[t] for t in tasks if not small(t)]
    groups += [smalls[i:i + size] for i in range(0, len(smalls), size)]
    return groups


def run_assets(tasks: List[Task], threads: int, run: Callable[..., Record] = run_asset) -> List[Record]:
    return [run(task, threads) for task in tasks]


def run_dask(tasks: List[Task], address: str, on_record: Callable[[Record], None],
             run: Callable[..., Record] = run_asset) -> None:
    try:
        from distributed import Client, as_completed
    except ImportError:
        raise RuntimeError("--scheduler needs the distributed package: pip install corvane[distributed]") \
            from None
    from .batch import failed_record

    try:
        client = Client(address, timeout="20s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as error:
        raise RuntimeError(f"cannot reach the scheduler {address}: {error}") from None
    with client:
        # Worker processes that share a host share its processors: cap each one's work pool at
        # the host's Dask threads divided by its worker processes (the smallest share over the
        # hosts), so the processes of one host do not oversubscribe it.
        hosts: Dict[str, List[int]] = {}
        for worker in client.scheduler_info().get("workers", {}).values():
            hosts.setdefault(worker.get("host", ""), []).append(int(worker.get("nthreads", 1)))
        threads = min((max(1, sum(n) // len(n)) for n in hosts.values()), default=1)
        workers = sum(len(n) for n in hosts.values())
        # One map call submits all the groups in one message to the scheduler. A group that fails
        # (its worker died, or an unexpected error) is not retried as a whole: its assets go again
        # one to a task, so that only the asset at fault fails, and it has been tried twice.
        groups = group_tasks(tasks, workers)
        submitted = client.map(run_assets, groups, threads=threads, run=run, pure=False)
        futures = {future: (group, False) for future, group in zip(submitted, groups)}
        pending = as_completed(submitted)  # type: ignore[no-untyped-call]
        for future in pending:
            group, second_try = futures.pop(future)
            try:
                records = future.result()
            except Exception as error:  # a worker lost, or an unexpected failure
                if second_try:
                    on_record(failed_record(group[0], f"{type(error).__name__}: {error}"))
                    continue
                again = client.map(run_assets, [[t] for t in group], threads=threads, run=run,
                                   pure=False)
                futures.update({f: ([t], True) for f, t in zip(again, group)})
                pending.update(again)  # type: ignore[no-untyped-call]
                continue
            for record in records:
                on_record(record)
