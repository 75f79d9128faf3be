"""A last-resort watchdog for the per-test deadline (pyproject.toml).

pytest-timeout fails a test through SIGALRM, whose handler runs only when the
main thread gets back to Python: a hang that never does (a deadlock inside
native code) would hold the run. A minute after a test's deadline, the
interpreter's own fault handler prints every thread's stack, the test's frame
among them, and ends the run.
"""
import faulthandler
import os

import pytest

GRACE_SECONDS = 60
STDERR = pytest.StashKey[int]()


def pytest_configure(config):
    # Output capture swaps file descriptor 2 while a test runs: keep the real one.
    config.stash[STDERR] = os.dup(2)


def pytest_unconfigure(config):
    fd = config.stash.get(STDERR, None)
    if fd is not None:
        faulthandler.cancel_dump_traceback_later()
        os.close(fd)


def deadline_of(item):
    marker = item.get_closest_marker("timeout")
    seconds = None
    if marker is not None:
        seconds = marker.args[0] if marker.args else marker.kwargs.get("timeout")
    return float(item.config.getini("timeout") if seconds is None else seconds)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    seconds = deadline_of(item)
    if seconds > 0:
        faulthandler.dump_traceback_later(seconds + GRACE_SECONDS, exit=True, file=item.config.stash[STDERR])
    try:
        return (yield)
    finally:
        faulthandler.cancel_dump_traceback_later()
