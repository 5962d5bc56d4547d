"""What several test files of korvane.gpu.fendral share: the largest uint64, and the operations that can be chunked
and those that cannot."""

U64_MAX = 2**64 - 1

CHUNKABLE = [
    "zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
    "random.standard_normal", "random.uniform", "arange", "linspace",
]
NOT_CHUNKABLE = [
    "matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve", "inv", "sort", "argsort",
]
