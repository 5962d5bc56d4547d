"""A running total and a doubling function."""

from typing import SupportsInt, Union

from typing_extensions import Self, disjoint_base

_Int = Union[int, SupportsInt]  # converted to a signed 64-bit integer

@disjoint_base
class Tally:
    """A running total."""

    def __new__(cls, start: _Int = 0) -> Self: ...
    def add(self, delta: _Int) -> int: ...

def twice(value: _Int) -> int: ...
