"""Whether a call into ostrel._native gave the interpreter lock up, decided
from the module runtime's own count of the lock-released regions each thread
enters, read through the runtime's test module. A count, unlike another
thread's progress, does not depend on how busy the machine is."""
import pytest

import ostrel._native as native


def unlocked_regions(call):
    """Runs `call` on this thread; returns (lock-released regions it entered, its value)."""
    runtime = pytest.importorskip("_ostrel_runtime_test")
    before = runtime.unlocked_regions_in(native.__file__)
    value = call()
    return runtime.unlocked_regions_in(native.__file__) - before, value
