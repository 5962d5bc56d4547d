"""What the tests of korvane.memory.tessin's classes share."""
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
