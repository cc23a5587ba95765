"""Batch progress on standard error: a live bar (assets done, failures, ETA) on a terminal when
rich is installed, one plain line per asset otherwise."""
from __future__ import annotations

import sys
import time
from typing import Any


class Progress:
    def __init__(self, quiet: bool = False) -> None:
        self.quiet = quiet
        self.total = 0
        self.count = 0
        self.failed = 0
        self.skipped = 0
        self._started = time.monotonic()
        self._bar: Any = None
        self._bar_task: Any = None

    def _start_bar(self) -> bool:
        if self.quiet or not sys.stderr.isatty():
            return False
        try:
            from rich.console import Console
            from rich.progress import BarColumn, MofNCompleteColumn, Progress as Bar, TextColumn, \
                TimeElapsedColumn, TimeRemainingColumn
        except ImportError:
            return False
        self._bar = Bar(TextColumn("proxies"), BarColumn(), MofNCompleteColumn(),
                        TextColumn("[red]{task.fields[failed]} failed"), TimeElapsedColumn(),
                        TextColumn("eta"), TimeRemainingColumn(), console=Console(stderr=True))
        self._bar.start()
        self._bar_task = self._bar.add_task("batch", total=self.total, failed=0)
        return True

    def event(self, kind: str, value: Any) -> None:
        if kind == "skip":
            self.skipped = value
            if value and not self.quiet:
                print(f"skipping {value} assets finished by an earlier run", file=sys.stderr)
        elif kind == "start":
            self.total = value
            self._started = time.monotonic()
            self._start_bar()
        elif kind == "record":
            self.count += 1
            if value["status"] != "done":
                self.failed += 1
            if self._bar is not None:
                self._bar.update(self._bar_task, advance=1, failed=self.failed)
            elif not self.quiet:
                self._line(value)

    def _line(self, record: Any) -> None:
        elapsed = time.monotonic() - self._started
        eta = elapsed / self.count * (self.total - self.count)
        state = "done" if record["status"] == "done" else f"FAILED ({record['error']})"
        print(f"[{self.count}/{self.total}] {record['input']}: {state}; {self.failed} failed, eta {eta:.0f} s",
              file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.stop()
            self._bar = None
