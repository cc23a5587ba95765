"""The batch on a Dask distributed cluster: one task per asset, records gathered as they complete.

Needs the optional extra: pip install corvane[distributed].
"""
from __future__ import annotations

from typing import Any, Callable, Dict, List


def run_dask(tasks: List[Dict[str, Any]], address: str, on_record: Callable[[Dict[str, Any]], None]) -> None:
    try:
        from distributed import Client, as_completed
    except ImportError:
        raise RuntimeError("--scheduler needs the distributed package: pip install corvane[distributed]") \
            from None
    from .worker import failed_record, run_asset

    try:
        client = Client(address, timeout="20s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as error:
        raise RuntimeError(f"cannot reach the scheduler {address}: {error}") from None
    with client:
        # Worker processes that share a host share its processors: cap each one's work pool at
        # the host's Dask threads divided by its worker processes (the smallest share over the
        # hosts), so the processes of one host do not oversubscribe it. A task whose worker dies is
        # rescheduled by the scheduler; a task that raises (module errors do not: they fail the
        # record) is retried once.
        hosts: Dict[str, List[int]] = {}
        for worker in client.scheduler_info().get("workers", {}).values():
            hosts.setdefault(worker.get("host", ""), []).append(int(worker.get("nthreads", 1)))
        threads = min((max(1, sum(n) // len(n)) for n in hosts.values()), default=1)
        # One map call submits all the tasks in one message to the scheduler.
        submitted = client.map(run_asset, tasks, threads=threads, pure=False, retries=1)
        futures = dict(zip(submitted, tasks))
        for future in as_completed(submitted):  # type: ignore[no-untyped-call]
            task = futures.pop(future)
            try:
                record = future.result()
            except Exception as error:  # a worker lost repeatedly, or an unexpected failure
                record = failed_record(task, f"{type(error).__name__}: {error}")
            on_record(record)
