"""detect_physical_cores: the usable cores from the process's affinity, the fallbacks, the real machine."""
import os

import pytest
from vandris_support import fake_os, raiser

from korvane.native import vandris

# ---------------------------------------------------------------------------
# detect_physical_cores
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "os_kwargs, expected",
    [
        ({"affinity": {0, 5}, "cpu_count": 8}, 2),  # the affinity mask wins over the CPU count
        ({"affinity": set(), "cpu_count": 8}, 1),  # an empty mask still reports one CPU
        ({"cpu_count": 6}, 6),
        ({"cpu_count": None}, 1),
        ({"cpu_count": 0}, 1),
        ({"cpu_count": -3}, 1),
        ({"cpu_count": 3.7}, 3),  # converted as a 32-bit integer, truncated
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": 4}, 4),
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": None}, 1),
        ({"cpu_count": "many"}, None),  # conversion fails, the retry fails the same way
    ],
)
def test_physical_cores(monkeypatch, os_kwargs, expected):
    monkeypatch.setattr(vandris, "os", fake_os(**os_kwargs))
    if expected is None:
        with pytest.raises(TypeError):
            vandris.detect_physical_cores()
    else:
        result = vandris.detect_physical_cores()
        assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "os_kwargs, expected",
    [
        # No affinity call: the count does not fit 32 bits, so the probe fails and the last chance answers.
        ({"cpu_count": 2**40}, 2**40),
        ({"cpu_count": 2**31}, 2**31),
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": 2**40}, 2**40),
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": 2**64}, 2**64),
        # What is not an int keeps the probe's conversion.
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": 3.7}, 3),
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": True}, 1),
        ({"affinity": raiser(OSError("no affinity")), "cpu_count": -3}, 1),
    ],
)
def test_physical_cores_last_chance_keeps_the_int_it_gets(monkeypatch, os_kwargs, expected):
    monkeypatch.setattr(vandris, "os", fake_os(**os_kwargs))
    result = vandris.detect_physical_cores()
    assert type(result) is int and result == expected


def test_physical_cores_fallback_error_propagates(monkeypatch):
    monkeypatch.setattr(
        vandris, "os", fake_os(affinity=raiser(OSError("no affinity")), cpu_count=raiser(RuntimeError("boom")))
    )
    with pytest.raises(RuntimeError, match="boom"):
        vandris.detect_physical_cores()


def test_physical_cores_passes_pid_zero(monkeypatch):
    seen = []
    monkeypatch.setattr(vandris, "os", fake_os(affinity=lambda pid: seen.append(pid) or {1, 2, 3}))
    assert vandris.detect_physical_cores() == 3
    assert seen == [0]


def test_physical_cores_base_exception_escapes(monkeypatch):
    monkeypatch.setattr(vandris, "os", fake_os(affinity=raiser(KeyboardInterrupt())))
    with pytest.raises(KeyboardInterrupt):
        vandris.detect_physical_cores()


def test_physical_cores_real():
    expected = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    assert vandris.detect_physical_cores() == expected
