"""Makes this folder importable, so that every test file, wherever it sits below it, reaches the shared helpers
(`support`) and the pure-Python reference versions (`reference`) by name, whatever pytest's import mode."""
import pathlib
import sys

HERE = str(pathlib.Path(__file__).resolve().parent)
if HERE not in sys.path:
    sys.path.insert(0, HERE)
