"""FastRedBlackTree's statistics, sampling, size distribution, circuit breaker, clear and protocols (len, bool,
repr)."""

import pytest
from orvelle_support import SNAPSHOT_KEYS, block

from korvane.memory import orvelle, tessin
from korvane.memory.orvelle import FastRedBlackTree

# ---------------------------------------------------------------------------------------------------------------
# Statistics, sampling, distribution, protocols


def test_new_tree_stats():
    st = FastRedBlackTree().get_stats()
    assert list(st) == SNAPSHOT_KEYS
    assert st == dict.fromkeys(SNAPSHOT_KEYS, 0) | {"is_valid": True}
    assert st["is_valid"] is True


@pytest.mark.parametrize("rate, sampled", [(2, 2), (0, 0), (1, 5), (100, 0), (5, 1)])
def test_sampling(rate, sampled):
    t = FastRedBlackTree(rate)
    for i in range(5):
        t.insert(i, i)
    assert t.get_stats()["sampled_operations"] == sampled


def test_counters_through_the_module_attribute(monkeypatch):
    calls = []

    class CountingCounter(tessin.AtomicCounter):
        def increment(self, delta=1):
            calls.append(delta)
            return super().increment(delta)

        def load(self):
            calls.append("load")
            return super().load()

    monkeypatch.setattr(orvelle, "AtomicCounter", CountingCounter)
    t = FastRedBlackTree(sample_rate=2)
    for i in range(4):
        t.insert(i, i)
    assert t.get_stats()["sampled_operations"] == 2
    assert calls == [1, 1, 1, 1, 1, 1, "load"]  # op counter per insertion, sample counter on the 2nd and 4th

    monkeypatch.setattr(orvelle, "ATOMIC_AVAILABLE", 0)
    plain = FastRedBlackTree(sample_rate=1)
    plain.insert(1, 1)
    assert plain.get_stats()["sampled_operations"] == 0


def test_counter_errors_propagate(monkeypatch):
    class Failing:
        def __init__(self, start):
            pass

        def increment(self):
            raise ArithmeticError("counter")

    monkeypatch.setattr(orvelle, "AtomicCounter", Failing)
    t = FastRedBlackTree()
    with pytest.raises(ArithmeticError, match="counter"):
        t.insert(8, "a")
    assert len(t) == 0 and t.find_all_exact(8) == []
    monkeypatch.setattr(orvelle, "AtomicCounter", None)
    with pytest.raises(TypeError):
        FastRedBlackTree()


def test_non_int_counter_results(monkeypatch):
    class FloatCounter:
        def __init__(self, start):
            self.n = start

        def increment(self):
            self.n += 1
            return float(self.n)

        def load(self):
            return "loaded"

    monkeypatch.setattr(orvelle, "AtomicCounter", FloatCounter)
    t = FastRedBlackTree(sample_rate=2)
    for i in range(4):
        t.insert(i, i)
    assert t.get_stats()["sampled_operations"] == "loaded"


def test_height_and_distribution_order():
    t = FastRedBlackTree()
    for s in (10, 20, 30):
        t.insert(s, block(s))
    assert t.get_stats()["height"] == 2
    assert list(t.get_size_distribution()) == [20, 10, 30]

    u = FastRedBlackTree()
    for b in ("a", "b", "c"):
        u.insert(64, b)
    u.insert(128, "d")
    assert u.get_size_distribution() == {64: 3, 128: 1}
    assert u.size() == 4 and len(u) == 4
    assert u.get_stats()["height"] == 2


def test_reset_circuit_breaker():
    t = FastRedBlackTree()
    t.insert(1, 1)
    t.insert(2, 2)
    assert t.reset_circuit_breaker() is None
    st = t.get_stats()
    keys = list(st)
    assert keys[keys.index("operation_count") + 1] == "circuit_breaker_trips"
    assert st["operation_count"] == 0 and st["circuit_breaker_trips"] == 0
    assert st["total_insertions"] == 2
    t.insert(3, 3)
    assert t.get_stats()["operation_count"] == 1
    t.clear()
    assert "circuit_breaker_trips" not in t.get_stats()


def test_repr_bool_len_statistics():
    t = FastRedBlackTree()
    assert not t and bool(t) is False and len(t) == 0
    for i in range(3):
        t.insert(i, i)
    assert repr(t) == "FastRedBlackTree(blocks=3, native=True)"
    assert t and len(t) == 3
    a, b = t.get_statistics(), t.get_statistics()
    assert a == {} and a is not b

    class Sub(FastRedBlackTree):
        pass

    assert repr(Sub()) == "FastRedBlackTree(blocks=0, native=True)"


def test_clear():
    t = FastRedBlackTree(sample_rate=1)
    for s in (1, 2, 2, 3):
        t.insert(s, s)
    t.reset_circuit_breaker()
    assert t.clear() is None
    st = t.get_stats()
    assert st == dict.fromkeys(SNAPSHOT_KEYS, 0) | {"is_valid": True}
    assert list(st) == SNAPSHOT_KEYS
    assert t.find_best_fit(0) is None
    t.clear()
    t.insert(5, "x")
    assert t.get_stats()["sampled_operations"] == 1


def test_clear_replaces_counters_through_the_module_attribute(monkeypatch):
    made = []

    class Recording(tessin.AtomicCounter):
        def __init__(self, start):
            made.append(start)

    t = FastRedBlackTree()
    monkeypatch.setattr(orvelle, "AtomicCounter", Recording)
    t.clear()
    assert made == [0, 0]


@pytest.mark.parametrize("failing", [1, 2])
def test_clear_keeps_the_counters_it_cannot_replace(monkeypatch, failing):
    # A counter that cannot be made (no memory, or a raising stand-in) leaves the tree with working counters: the
    # one made before the failure, and the old sampling counter, which goes on counting.
    made = []

    def counter(start):
        made.append(start)
        if len(made) == failing:
            raise MemoryError
        return tessin.AtomicCounter(start)

    t = FastRedBlackTree(sample_rate=1)
    t.insert(8, "a")
    monkeypatch.setattr(orvelle, "AtomicCounter", counter)
    with pytest.raises(MemoryError):
        t.clear()
    assert len(t) == 0
    assert t.insert(8, "b") is True
    assert t.get_stats()["sampled_operations"] == 2
