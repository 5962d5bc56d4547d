"""Makes this folder importable, so that every test file, wherever it sits below it, reaches the shared helpers
(`support`) and the pure-Python reference versions (`reference`) by name, whatever pytest's import mode."""
import pathlib
import sys

from hypothesis import settings

HERE = str(pathlib.Path(__file__).resolve().parent)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# Speed is the benchmark's business, not the tests': an example that a loaded machine or the emulated aarch64 run
# slows past Hypothesis's default deadline (200 ms) is no failure.
settings.register_profile("korvane", deadline=None)
settings.load_profile("korvane")
