"""Do-nothing functions for measuring the frame's call cost."""

from typing import Any, SupportsInt, Union

from typing_extensions import Self

_Int = Union[int, SupportsInt]  # converted to a signed 64-bit integer

# No @disjoint_base: a Probe has no fields of its own, so its layout is object's. The constructor ignores its
# arguments.
class Probe:
    """Do-nothing methods for measuring the frame's call cost."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    def nothing(self) -> None: ...
    def nothing1(self, a: _Int) -> None: ...
    def nothing2(self, a: _Int, b: _Int) -> None: ...

def nothing() -> None: ...
