"""Pure-Python versions of native modules' operations, written as a user would without the native module: the tests
check the native results against them and the benchmark (bench/) times the native ones beside them."""
