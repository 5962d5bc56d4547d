"""Every public callable of the native modules, as the sweeps and the fuzzer drive them: the table of callables with
their parameters and samples (table.py), the misbehaving objects and stand-ins they are called with (hostile.py),
and the call cases made of each entry (calls.py)."""
