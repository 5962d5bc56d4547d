"""What several test files of korvane.memory.orvelle share: blocks, the keys of the tree's statistics, and a stand-in
for the module's `time`."""
import time

from korvane.memory.lorrit import MemoryBlock

STAT_KEYS = ["total_blocks", "total_insertions", "total_deletions", "total_searches", "bucket_hits", "tree_hits",
             "operation_count"]
SNAPSHOT_KEYS = STAT_KEYS + ["node_count", "height", "sampled_operations", "is_valid"]


def block(size, offset=0):
    return MemoryBlock(offset=offset, size=size)


def stats(tree):
    return {k: v for k, v in tree.get_stats().items() if k in STAT_KEYS}


class FakeTime:
    """Stands in for the module attribute `time`: counts the readers' back-offs."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)

    perf_counter_ns = staticmethod(time.perf_counter_ns)
