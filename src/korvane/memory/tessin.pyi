"""Lock-free synchronisation primitives: atomic counters, allocation statistics, a versioned pointer, a stack and a
nanosecond timer."""
import logging as logging
import threading as threading
import time as time
from typing import Any, Dict, SupportsInt, Union
from typing import Generic as Generic
from typing import Optional as Optional

from typing_extensions import Self, disjoint_base

# The module also binds typing.TypeVar, which nothing uses; it is not re-exported here because on 3.12 and later the
# runtime class has members (__mro_entries__) that typeshed's declaration lacks.

_Int = Union[int, SupportsInt]  # converted to a signed 64-bit integer
_Number = Union[int, float, SupportsInt]  # kept as a host int: int(value)

VEXEL_ATOMICS_AVAILABLE: bool
logger: logging.Logger

@disjoint_base
class AtomicCounter:
    """Lock-free signed 64-bit counter: every operation is one atomic instruction."""

    def __new__(cls, initial_value: _Int = 0) -> Self: ...
    def load(self) -> int:
        """Atomically load value."""
    def store(self, value: _Int) -> None:
        """Atomically store value."""
    def increment(self, delta: _Int = 1) -> int:
        """Atomically increment and return new value."""
    def decrement(self, delta: _Int = 1) -> int:
        """Atomically decrement and return new value."""
    def compare_and_swap(self, expected: _Int, new_value: _Int) -> bool:
        """Atomically compare and swap."""
    def fetch_and_add(self, delta: _Int) -> int:
        """Atomically fetch and add."""
    py_load = load
    py_store = store
    py_increment = increment
    py_decrement = decrement
    py_compare_and_swap = compare_and_swap
    py_fetch_and_add = fetch_and_add

# compare_and_swap matches by identity.
@disjoint_base
class AtomicPointer:
    """Versioned slot for one object: every change increments the version, so a reader can detect that the slot changed
    even when the same object was put back."""

    def __new__(cls, initial_value: object = None) -> Self: ...
    def load(self) -> Optional[object]:
        """Atomically load pointer value.

        Returns:
            Current pointer value (Python object or None)
        """
    def store(self, value: object) -> None:
        """Atomically store new pointer value.

        Args:
            value: New value to store
        """
    def compare_and_swap(self, expected: object, new_value: object) -> bool:
        """Atomically compare and swap pointer.

        Args:
            expected: Expected current value
            new_value: New value if current equals expected

        Returns:
            True if swap occurred
        """
    def get_version(self) -> int:
        """Get current version for ABA detection."""

# The constructor ignores its arguments.
@disjoint_base
class LockFreeStack:
    """Last-in-first-out stack of objects in native nodes. push, pop and is_empty run under a per-instance lock; the
    size is kept atomically and read without it."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    def push(self, item: object) -> None:
        """Push item onto stack.

        Args:
            item: Item to push
        """
    def pop(self) -> Optional[object]:
        """Pop item from stack.

        Returns:
            Popped item or None if empty
        """
    def is_empty(self) -> bool:
        """Check if stack is empty."""
    def size(self) -> int:
        """Get approximate stack size."""

# The constructor ignores its arguments.
@disjoint_base
class LockFreeStatistics:
    """Allocation statistics kept in atomic counters: recording takes no lock, peaks rise by compare-and-swap, and a
    snapshot derives averages and the bucketed ratio."""

    # Each holds an AtomicCounter after construction; any object may be assigned, deleting stores None.
    total_allocations: Any
    """Allocation events."""
    total_deallocations: Any
    """Deallocation events."""
    current_allocations: Any
    """Allocations minus deallocations."""
    bytes_allocated: Any
    """Bytes of live allocations."""
    bytes_reserved: Any
    """Reserved bytes."""
    peak_allocations: Any
    """Highest live allocation count seen."""
    peak_bytes_allocated: Any
    """Highest live byte count seen."""
    bucketed_allocations: Any
    """Allocations served by a bucketed pool."""
    fallback_allocations: Any
    """Allocations served by the fallback path."""
    alignment_padding_bytes: Any
    """Padding bytes spent on alignment."""
    total_allocation_time_ns: Any
    """Summed allocation time, nanoseconds."""
    total_deallocation_time_ns: Any
    """Summed deallocation time, nanoseconds."""
    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    def record_allocation(
        self, size: _Number, is_bucketed: object = True, padding: _Number = 0, time_ns: _Number = 0
    ) -> None:
        """Record an allocation event.

        Args:
            size: Size of allocation in bytes
            is_bucketed: Whether allocation came from bucketed pool
            padding: Alignment padding bytes used
            time_ns: Time taken for allocation in nanoseconds
        """
    def record_deallocation(self, size: _Number, time_ns: _Number = 0) -> None:
        """Record a deallocation event.

        Args:
            size: Size of deallocation in bytes
            time_ns: Time taken for deallocation in nanoseconds
        """
    def py_record_allocation(self, size: _Int, is_bucketed: object, padding: _Int = 0, time_ns: _Int = 0) -> None:
        """Record allocation event.

        Updates both internal atomics and public AtomicCounter instances.
        """
    def py_record_deallocation(self, size: _Int, time_ns: _Int = 0) -> None:
        """Record deallocation event.

        Updates both internal atomics and public AtomicCounter instances.
        """
    def _update_peaks(self, current_allocs: _Number, current_bytes: _Number) -> None:
        """Raise the peaks with compare-and-swap loops.

        Args:
            current_allocs: Current number of live allocations
            current_bytes: Current number of live bytes
        """
    def get_snapshot(self) -> Dict[str, Union[int, float, str]]:
        """Get atomic snapshot of statistics.

        Returns:
            Dictionary with all statistics
        """
    def reset(self) -> None:
        """Reset all statistics to zero."""

@disjoint_base
class PerformanceTimer:
    """High-resolution timer for performance measurement."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    def start(self) -> None:
        """Start timing."""
    def elapsed_ns(self) -> int:
        """Get elapsed time in nanoseconds."""
    def elapsed_us(self) -> float:
        """Get elapsed time in microseconds."""
    def elapsed_ms(self) -> float:
        """Get elapsed time in milliseconds."""

class AtomicCounterWrapper:
    """Python wrapper for Vexel AtomicCounter (backward compatibility)."""

    _counter: AtomicCounter
    def __init__(self, initial_value: _Number = 0) -> None: ...
    def load(self) -> int: ...
    def store(self, value: _Number) -> None: ...
    def increment(self, delta: _Number = 1) -> int: ...
    def decrement(self, delta: _Number = 1) -> int: ...
    def compare_and_swap(self, expected: _Number, new_value: _Number) -> bool: ...
    def fetch_and_add(self, delta: _Number) -> int: ...
