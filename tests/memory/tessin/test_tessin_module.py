"""The import of korvane.memory.tessin: its attributes, its log line, the names it binds and where it refuses to
load."""
from support import run_python

from korvane.memory import tessin


def test_module_attributes():
    assert tessin.VEXEL_ATOMICS_AVAILABLE is True
    import threading as threading_module
    import time as time_module
    import typing

    assert tessin.threading is threading_module
    assert tessin.time is time_module
    assert tessin.Optional is typing.Optional
    assert tessin.TypeVar is typing.TypeVar
    assert tessin.Generic is typing.Generic
    assert tessin.logger.name == "korvane.memory.tessin"
    assert tessin.__test__ == {}


def test_import_logs_info_line_once():
    r = run_python(
        """
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.DEBUG)
        import sys, importlib
        import korvane.memory.tessin as first
        del sys.modules["korvane.memory.tessin"]
        second = importlib.import_module("korvane.memory.tessin")
        assert second is first, (second, first)
        print(repr(records))
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(
        [("korvane.memory.tessin", "INFO", "Korvane Vexel Tessin loaded - C11 atomics active (10-20× speedup)")]
    )


def test_second_interpreter_is_refused():
    r = run_python(
        """
        import os, tempfile
        import _testcapi
        import korvane.memory.tessin
        out = tempfile.mktemp()
        code = (
            "try:\\n"
            "    import korvane.memory.tessin\\n"
            "    msg = 'imported'\\n"
            "except ImportError as e:\\n"
            "    msg = 'ImportError: ' + str(e)\\n"
            f"open({out!r}, 'w').write(msg)\\n"
        )
        _testcapi.run_in_subinterp(code)
        print(open(out).read())
        os.unlink(out)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_module_binds_its_names_in_import_order():
    public = [name for name in vars(tessin) if not name.startswith("_")]
    assert public == [
        "AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer",
        "threading", "time", "Optional", "TypeVar", "Generic",
        "AtomicCounterWrapper", "logging", "logger", "VEXEL_ATOMICS_AVAILABLE",
    ]
