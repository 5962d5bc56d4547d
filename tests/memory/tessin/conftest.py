"""What the tests of korvane.memory.tessin's classes share."""
import gc

import pytest
from support import FakeThreading, RecordingLock

from korvane.memory import tessin


@pytest.fixture
def fake_locks(monkeypatch):
    """Makes the objects built from now on get RecordingLocks (they call the module attribute `threading`).
    Returns the shared log and the options given to the next locks (refuse, suppress)."""
    log, options = [], {}
    monkeypatch.setattr(tessin, "threading", FakeThreading(lambda: RecordingLock(log, **options)))
    return log, options


@pytest.fixture
def no_automatic_collection():
    """Only the test's own gc.collect() calls collect while it runs."""
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()
