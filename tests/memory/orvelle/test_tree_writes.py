"""FastRedBlackTree's write sections and the readers beside them: the sequence counter, the writer lock, the clock
and the counters read inside a section, and threads reading while others write."""
import math
import random
import threading
import time
import types

import pytest
from orvelle_support import FakeTime, stats
from support import FakeThreading, RecordingLock, run_python, switch_interval

from korvane.memory import orvelle
from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree


class Hook:
    """A block whose equality test runs `action` (from inside the tree's write section)."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        self.action()
        return False

    __hash__ = object.__hash__


# ---------------------------------------------------------------------------------------------------------------
# Write sections and readers


@pytest.mark.parametrize("reader, empty", [(lambda t: t.find_best_fit(1), None), (lambda t: t.find_all_exact(8), [])])
def test_reader_inside_a_write_section_gives_up(monkeypatch, reader, empty):
    fake = FakeTime()
    monkeypatch.setattr(orvelle, "time", fake)
    t = FastRedBlackTree()
    seen = []
    hook = Hook(lambda: seen.append(reader(t)))
    t.insert(8, hook)
    t.insert(8, "x")
    assert t.delete(8, "y") is False  # compares the hook (which reads) and then "x"
    assert seen == [empty]
    assert fake.sleeps == [0.0001] * 100
    assert t.get_stats()["total_searches"] == 0
    fake.sleeps.clear()
    assert reader(t) in (hook, [hook, "x"])
    assert fake.sleeps == []


def test_sleep_error_propagates(monkeypatch):
    class Broken:
        perf_counter_ns = staticmethod(time.perf_counter_ns)

        @staticmethod
        def sleep(seconds):
            raise RuntimeError("no sleep")

    monkeypatch.setattr(orvelle, "time", Broken)
    t = FastRedBlackTree()
    errors = []

    def read():
        try:
            t.find_best_fit(1)
        except RuntimeError as e:
            errors.append(str(e))

    t.insert(8, Hook(read))
    t.delete(8, "y")
    assert errors == ["no sleep"]


def test_timestamp_call_is_looked_up_each_time(monkeypatch):
    calls = []

    class Clock:
        @staticmethod
        def perf_counter_ns():
            calls.append(1)
            return 5

    t = FastRedBlackTree()
    monkeypatch.setattr(orvelle, "time", Clock)
    t.insert(8, "a")
    assert calls == [1]

    class BadClock:
        @staticmethod
        def perf_counter_ns():
            raise OSError("clock")

    monkeypatch.setattr(orvelle, "time", BadClock)
    before = stats(t)
    with pytest.raises(OSError, match="clock"):
        t.insert(16, "b")
    assert stats(t) == before and len(t) == 1

    class NegativeClock:
        @staticmethod
        def perf_counter_ns():
            return -1

    monkeypatch.setattr(orvelle, "time", NegativeClock)
    with pytest.raises(OverflowError):
        t.insert(16, "b")
    monkeypatch.setattr(orvelle, "time", time)
    assert t.insert(16, "b") is True
    assert t.find_all_exact(16) == ["b"]


def plain_module_clock(monkeypatch, clock):
    module = types.ModuleType("time")
    module.perf_counter_ns = clock
    monkeypatch.setattr(orvelle, "time", module)


@pytest.mark.parametrize("replace", [
    lambda monkeypatch, clock: monkeypatch.setattr(time, "perf_counter_ns", clock),
    plain_module_clock,
    lambda monkeypatch, clock: monkeypatch.setattr(orvelle, "time", types.SimpleNamespace(perf_counter_ns=clock)),
], ids=["time-attribute", "another-module", "stand-in-object"])
def test_a_clock_replaced_after_use_is_called_at_the_next_insertion(monkeypatch, replace):
    # Insertions with the interpreter's own clock may skip looking it up again while nothing changed; whatever
    # changes, the next insertion calls the clock found then, and the one after the restore calls none.
    calls = []

    def clock():
        calls.append(1)
        return 7

    t = FastRedBlackTree()
    t.insert(8, "a")
    t.insert(8, "b")
    with monkeypatch.context() as patch:
        replace(patch, clock)
        t.insert(8, "c")
        assert calls == [1]
        time.sleep(0)  # unrelated calls change nothing
        t.insert(8, "d")
        assert calls == [1, 1]
    t.insert(16, "e")
    assert calls == [1, 1]
    with monkeypatch.context() as patch:
        patch.delattr(orvelle, "time")
        with pytest.raises(NameError, match="name 'time' is not defined"):
            t.insert(16, "f")
    assert t.insert(16, "f") is True and len(t) == 6


def test_timestamp_stand_in_bound_before_import_is_called():
    result = run_python("""
        import time
        calls = []
        real = time.perf_counter_ns
        def stand_in():
            calls.append(1)
            return real()
        time.perf_counter_ns = stand_in
        from korvane.memory import orvelle
        t = orvelle.FastRedBlackTree()
        t.insert(8, 'a')
        t.insert(8, 'b')
        assert calls == [1, 1], calls
        time.perf_counter_ns = real
        t.insert(16, 'c')
        assert calls == [1, 1], calls
        print('ok')
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_writer_lock_is_free_after_errors():
    t = FastRedBlackTree()
    with pytest.raises(ValueError):
        t.insert(-5, "x")
    done = []
    th = threading.Thread(target=lambda: done.append(t.insert(5, "x")))
    th.start()
    th.join(5)
    assert done == [True]


class LabelledLock:
    """A lock stand-in with `with` semantics; the tree's first lock is its writer lock, the second its statistics
    lock."""

    made = 0

    def __init__(self, log):
        LabelledLock.made += 1
        self.name = "write" if LabelledLock.made % 2 == 1 else "stats"
        self.log = log
        log.append(("made", self.name))

    def __enter__(self):
        self.log.append((self.name, "enter"))
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append((self.name, "exit", exc_type))
        return False


class RaisingEq:
    def __eq__(self, other):
        raise KeyError("eq")

    __hash__ = object.__hash__


@pytest.mark.parametrize("call, locked", [
    (lambda t: t.insert(8, "a"), "write"),
    (lambda t: t.delete(8, "zz"), "write"),
    (lambda t: t.delete(99, "zz"), "write"),
    (lambda t: t.remove_ge(100), "write"),
    (lambda t: t.remove_ge(0), "write"),
    (lambda t: t.clear(), "write"),
    (lambda t: t.get_size_distribution(), "write"),
    (lambda t: t.get_stats(), "stats"),
    (lambda t: t.reset_circuit_breaker(), "stats"),
    (lambda t: t.find_best_fit(1), None),
    (lambda t: t.find_all_exact(8), None),
    (lambda t: t.size(), None),
    (lambda t: len(t), None),
    (lambda t: bool(t), None),
    (lambda t: t.get_statistics(), None),
    (lambda t: t.delete(-1, "x"), None),
])
def test_each_operation_takes_its_own_lock(monkeypatch, call, locked):
    log = []
    LabelledLock.made = 0
    monkeypatch.setattr(orvelle, "threading", types.SimpleNamespace(Lock=lambda: LabelledLock(log)))
    t = FastRedBlackTree()
    assert log == [("made", "write"), ("made", "stats")]
    monkeypatch.setattr(orvelle, "threading", threading)
    t.insert(8, "b")
    log.clear()
    call(t)
    assert log == ([] if locked is None else [(locked, "enter"), (locked, "exit", None)])


def test_a_failing_write_section_leaves_the_lock_with_the_exception(monkeypatch):
    log = []
    LabelledLock.made = 0
    monkeypatch.setattr(orvelle, "threading", types.SimpleNamespace(Lock=lambda: LabelledLock(log)))
    t = FastRedBlackTree()
    t.insert(8, RaisingEq())
    log.clear()
    with pytest.raises(KeyError):
        t.delete(8, "x")
    assert log == [("write", "enter"), ("write", "exit", KeyError)]
    log.clear()
    with pytest.raises(ValueError, match="Invalid size: -1"):
        t.insert(-1, "x")
    assert log == []


class OpenLock:
    """A lock stand-in that excludes nobody: a second write section can start inside the first."""

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        return False


@pytest.mark.parametrize("writer", [
    lambda t: t.insert(16, "inner"),
    lambda t: t.delete(8, "x"),
    lambda t: t.remove_ge(0),
    lambda t: t.clear(),
])
def test_a_write_section_started_inside_another_is_refused(monkeypatch, writer):
    # The real writer lock would make such a writer wait forever; one that lets it in must not let it change the
    # tree under the running section (a delete walking the chain its equality test is changing).
    monkeypatch.setattr(orvelle, "threading", types.SimpleNamespace(Lock=OpenLock))
    fake = FakeTime()
    monkeypatch.setattr(orvelle, "time", fake)
    t = FastRedBlackTree()
    errors = []

    def write_again():
        try:
            writer(t)
        except RuntimeError as e:
            errors.append(str(e))
            raise

    hook = Hook(write_again)
    t.insert(8, hook)
    t.insert(8, "x")
    with pytest.raises(RuntimeError):
        t.delete(8, "y")
    assert errors == ["FastRedBlackTree write section entered while another one is running"]
    assert t.find_all_exact(8) == [hook, "x"] and len(t) == 2
    assert fake.sleeps == []  # the sections ended: the sequence counter is even again
    assert t.remove_ge(0) == (8, hook)


@pytest.mark.parametrize("counters, error, stored", [
    # The sampling decision comes before the lock: a number it cannot use stores nothing.
    ({"op": lambda n: None}, TypeError, False),
    # The sample is recorded after the block is linked: its failure leaves the block stored.
    ({"sample": lambda n: 1 / 0}, ZeroDivisionError, True),
])
def test_counter_results_and_failures_around_an_insertion(monkeypatch, counters, error, stored):
    made = []

    class Counter:
        def __init__(self, start):
            self.role = "op" if not made else "sample"
            self.n = start
            made.append(self)

        def increment(self):
            self.n += 1
            return counters.get(self.role, lambda n: n)(self.n)

        def load(self):
            return self.n

    monkeypatch.setattr(orvelle, "AtomicCounter", Counter)
    t = FastRedBlackTree(sample_rate=1)
    with pytest.raises(error):
        t.insert(8, "a")
    assert t.find_all_exact(8) == (["a"] if stored else [])
    assert stats(t)["total_insertions"] == len(t) == int(stored)
    assert t.delete(8, "a") is stored  # the writer lock is free again


# ---------------------------------------------------------------------------------------------------------------
# Threads


def test_threads_reading_while_others_write():
    with switch_interval(1e-5):
        t = FastRedBlackTree()
        stop = threading.Event()
        errors = []
        valid = set()  # every block ever inserted
        counts = {"reads": 0}

        def writer(seed):
            rng = random.Random(seed)
            mine = []
            try:
                for i in range(3000):
                    op = rng.random()
                    if op < 0.55 or not mine:
                        s = rng.randrange(0, 512)
                        b = MemoryBlock(offset=seed * 100000 + i, size=s)
                        valid.add(b)
                        t.insert(s, b)
                        mine.append(b)
                    elif op < 0.8:
                        b = mine.pop(rng.randrange(len(mine)))
                        if not t.delete(b.size, b):
                            removed_elsewhere.add(b)
                    else:
                        s, b = t.remove_ge(rng.randrange(0, 512))
                        if b is not None:
                            if b.size != s or b not in valid:
                                errors.append(("remove_ge", s, b))
                            taken.append(b)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        def reader(seed):
            rng = random.Random(seed)
            while not stop.is_set():
                q = rng.randrange(0, 520)
                b = t.find_best_fit(q)
                if b is not None and (b not in valid or b.size < q):
                    errors.append(("find_best_fit", q, b))
                got = t.find_all_exact(q)
                if any(x.size != q or x not in valid for x in got):
                    errors.append(("find_all_exact", q, got))
                counts["reads"] += 1

        removed_elsewhere, taken = set(), []
        writers = [threading.Thread(target=writer, args=(i,)) for i in range(1, 3)]
        readers = [threading.Thread(target=reader, args=(i,)) for i in range(10, 13)]
        for th in readers + writers:
            th.start()
        for th in writers:
            th.join()
        stop.set()
        for th in readers:
            th.join()
        assert errors == []
        assert counts["reads"] > 0
        # Nothing lost: every inserted block is still stored, or was removed exactly once.
        stored = []
        for size in t.get_size_distribution():
            stored.extend(t.find_all_exact(size))
        assert len(stored) == len(t)
        assert len(set(map(id, stored))) == len(stored)
        st = t.get_stats()
        assert st["total_insertions"] == len(valid)
        assert st["total_blocks"] == len(t) == st["total_insertions"] - st["total_deletions"]
        assert set(stored).isdisjoint(taken)
        assert st["height"] <= 2 * math.log2(len(t.get_size_distribution()) + 1)


@pytest.mark.parametrize("writer", [
    lambda t: t.insert(16, "y"),
    lambda t: t.remove_ge(0),
    lambda t: t.delete(8, "x"),
    lambda t: t.clear(),
])
def test_a_section_running_host_code_holds_off_writers_not_readers(monkeypatch, writer):
    # A delete whose block comparison waits is inside its write section: a writer of another thread waits for the
    # writer lock (also one that takes no host code of its own), while readers of other threads read on at once.
    fake = FakeTime()
    monkeypatch.setattr(orvelle, "time", fake)
    t = FastRedBlackTree()
    comparing, go_on = threading.Event(), threading.Event()
    order = []

    def compare():  # the first comparison waits; later ones (a deleting writer's) go through
        if not comparing.is_set():
            comparing.set()
            assert go_on.wait(10)
            order.append("delete")

    hook = Hook(compare)
    t.insert(8, hook)
    t.insert(8, "x")
    deleting = threading.Thread(target=lambda: t.delete(8, "absent"))
    deleting.start()
    assert comparing.wait(10)
    writing = threading.Thread(target=lambda: (writer(t), order.append("writer")))
    writing.start()
    writing.join(0.2)
    assert writing.is_alive() and order == []
    assert t.find_best_fit(1) is hook
    assert t.find_all_exact(8) == [hook, "x"]
    assert fake.sleeps == []
    go_on.set()
    deleting.join(10)
    writing.join(10)
    assert order == ["delete", "writer"]


class Released:
    """Logs its own release to the shared log: released while the tree's lock is held, it is logged before the
    lock's ("exit", ...)."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __del__(self):
        self.log.append(("released", self.name))


class Stamp(int):
    """A clock value whose release is logged."""

    log = None

    def __del__(self):
        self.log.append(("released", "stamp"))


def delete_comparing_to_a_released_result(t, log, monkeypatch):
    class Loose:
        def __eq__(self, other):
            return Released(log, "comparison")

        __hash__ = object.__hash__

    t.insert(8, Loose())
    assert t.delete(8, "any") is True


def insert_with_a_clock_stand_in(t, log, monkeypatch):
    Stamp.log = log

    class Clock:
        @staticmethod
        def perf_counter_ns():
            return Stamp(5)

    monkeypatch.setattr(orvelle, "time", Clock)
    t.insert(8, "a")


def insert_with_a_sample_counter_stand_in(t, log, monkeypatch):
    t.insert(8, "a")  # the stand-in counters below are made by clear()
    t.clear()
    log.clear()
    t.insert(8, "b")


def clear_replacing_counters(t, log, monkeypatch):
    t.clear()  # the tree's counters now are stand-ins, which the next clear replaces
    log.clear()
    t.clear()


@pytest.mark.parametrize("scenario, released", [
    (delete_comparing_to_a_released_result, ["comparison"]),
    (insert_with_a_clock_stand_in, ["stamp"]),
    (insert_with_a_sample_counter_stand_in, ["increment result"]),
    (clear_replacing_counters, ["counter", "counter"]),
])
def test_write_sections_release_host_objects_after_the_lock(monkeypatch, scenario, released):
    # A release may run any code (this one logs; another could use the tree and wait for its lock for ever): what a
    # write section gets from host code is released only after the lock is left.
    log = []

    made = []

    class Counter:  # made in pairs: the operation counter, then the sample counter
        def __init__(self, start):
            self.n = start
            self.samples = len(made) % 2 == 1
            made.append(None)

        def increment(self):
            self.n += 1
            return Released(log, "increment result") if self.samples else self.n

        def load(self):
            return self.n

        def __del__(self):
            log.append(("released", "counter"))

    monkeypatch.setattr(orvelle, "threading", FakeThreading(lambda: RecordingLock(log)))
    t = FastRedBlackTree(sample_rate=1)
    monkeypatch.setattr(orvelle, "AtomicCounter", Counter)
    log.clear()
    scenario(t, log, monkeypatch)
    events = [entry if isinstance(entry, tuple) else (entry, None) for entry in log]
    assert [name for event, name in events if event == "released"] == released
    last_exit = max(i for i, (event, _) in enumerate(events) if event == "exit")
    assert all(i > last_exit for i, (event, _) in enumerate(events) if event == "released"), log
