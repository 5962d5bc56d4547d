"""What several test files of korvane.memory.draskel share: the bounds of a signed 32-bit integer."""

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
