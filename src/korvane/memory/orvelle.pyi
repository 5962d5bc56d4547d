"""Red-black tree of free memory blocks keyed by size, with lock-free lookups validated by a sequence counter."""

import math as math
import threading as threading
import time as time
from typing import Any, Dict, List, Optional, Tuple

from typing_extensions import Self, disjoint_base

from .lorrit import MemoryBlock as MemoryBlock
from .tessin import AtomicCounter as AtomicCounter

# False (and AtomicCounter None) when korvane.memory.tessin could not be imported; trees then keep no counters.
ATOMIC_AVAILABLE: bool

# One tree node per distinct size, further blocks of a size in a chain. Writers (insert, delete, clear, remove_ge) are
# serialised by a lock; find_best_fit and find_all_exact take no lock and retry (at most 100 times, sleeping 0.0001 s
# while a write is in progress) until they read a stable tree. sample_rate: every sample_rate-th insertion is counted in
# get_stats()['sampled_operations']; 0 turns sampling off. Must fit an unsigned 32-bit integer.
@disjoint_base
class FastRedBlackTree:
    """Red-black tree of free memory blocks keyed by size, with lock-free (sequence-counter validated) lookups."""

    def __new__(cls, sample_rate: int = 100) -> Self: ...
    # Returns the size, or raises ValueError("Invalid size: <size>") when it is negative.
    @staticmethod
    def _sanitize_size(size: int) -> int:
        """Validate size."""
    # A negative size raises ValueError, 2**64 or more OverflowError.
    def insert(self, size: int, block: MemoryBlock) -> bool:
        """Insert block into tree.

        Single writer: the tree's writer lock is held for the whole change, and the sequence
        counter is odd while the tree changes and even again afterwards, so lock-free readers
        can detect the change and retry.

        Args:
            size: Block size in bytes (the key).
            block: The block to store.

        Returns:
            True.
        """
    # The blocks of that size are compared in order: the size's first block, then the others from the most recently
    # inserted. False if none matched or the size is negative.
    def delete(self, size: int, block: MemoryBlock) -> bool:
        """Delete specific block.

        Args:
            size: Block size in bytes.
            block: The block to remove; the first stored block equal to it (==) is removed.

        Returns:
            True if a block was removed, else False.
        """
    # Statistics and counters start again from zero.
    def clear(self) -> None:
        """Clear all blocks."""
    # The first block of the smallest stored size >= size.
    def find_best_fit(self, size: int, alignment: int = 1) -> Optional[MemoryBlock]:
        """Find best-fit block (LOCK-FREE read).

        Sequence-counter protocol: an even counter means the tree is stable, an odd one that a
        write is in progress. The reader notes the counter, walks the tree without any lock and
        validates after the read that the counter is unchanged; otherwise it retries.

        Args:
            size: Requested size in bytes.
            alignment: Accepted for compatibility; not used.

        Returns:
            The block of the smallest stored size >= size, or None.
        """
    # The size's first block, then the others from the most recently inserted.
    def find_all_exact(self, size: int) -> List[MemoryBlock]:
        """Find all blocks of exact size (lock-free read).

        Args:
            size: Block size in bytes.

        Returns:
            A new list of the blocks stored under exactly size, possibly empty.
        """
    # The block removed is the first of the smallest stored size >= size.
    def remove_ge(self, size: int) -> Tuple[Optional[int], Optional[MemoryBlock]]:
        """Remove and return best-fit block >= size.

        Args:
            size: Requested size in bytes.

        Returns:
            (stored size, block) of the removed block, or (None, None) if no stored size fits.
        """
    # Keys: the operation counters, then node_count, height, sampled_operations and is_valid.
    def get_stats(self) -> Dict[str, Any]:
        """Get tree statistics."""
    def size(self) -> int:
        """Get total block count."""
    # Stored size -> number of blocks, in pre-order of the tree.
    def get_size_distribution(self) -> Dict[int, int]:
        """Get size distribution."""
    # Sets the circuit_breaker_trips and operation_count counters to 0.
    def reset_circuit_breaker(self) -> None:
        """Reset circuit breaker stats."""
    # Always empty.
    def get_statistics(self) -> Dict[int, List[float]]:
        """Get timing statistics (empty for sampling mode)."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
