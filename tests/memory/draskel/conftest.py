"""Fixtures that the tests of korvane.memory.draskel share."""

import pytest
from support import FakeThreading, RecordingLock

from korvane.memory import draskel


@pytest.fixture
def recorded_locks(monkeypatch):
    log = []
    fake = FakeThreading(lambda: RecordingLock(log))
    monkeypatch.setattr(draskel, "threading", fake)
    return log
