"""FastSlabHeaderOps, the 16-byte slab header with its CRC-16 and object bitmap, and fast_bitmap_operations."""
import logging
import random
import struct

import pytest
from draskel_support import INT32_MIN
from hypothesis import given
from hypothesis import strategies as st
from reference import draskel as pure

from korvane.memory import draskel
from korvane.memory.draskel import (
    FastSlabHeaderOps,
    fast_bitmap_operations,
)


def crc16_modbus_bitwise(data):
    """CRC-16/MODBUS bit by bit, without a table."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def test_independent_crc_meets_the_standard_check_value():
    assert crc16_modbus_bitwise(b"123456789") == 0x4B37


# ---------------------------------------------------------------------------
# Slab header


# ---------------------------------------------------------------------------


def header_fields(header):
    return struct.unpack("<BBLHQ", header.pack_header())


def test_new_header_packs_to_the_documented_record():
    assert FastSlabHeaderOps(3, 10).pack_header() == bytes.fromhex("0300000000000028ff03000000000000")


def test_allocate_and_release_objects():
    header = FastSlabHeaderOps(3, 10)
    assert header.py_find_free_object() == 0
    assert header.py_allocate_object_at(0) is None
    assert header.py_is_object_free(0) is False
    assert header.py_find_free_object() == 1
    assert header.pack_header()[:6] == bytes.fromhex("031001000000")
    assert header.py_deallocate_object_at(0) is None
    assert header_fields(header) == (3, 0, 2, crc16_modbus_bitwise(bytes([3, 0, 2, 0, 0, 0])), 0x3FF)


@pytest.mark.parametrize(
    "args, size_class, bitmap",
    [((1, 64), 1, 2**64 - 1), ((1, 100), 1, 2**64 - 1), ((1, 0), 1, 0), ((1, -5), 1, 0), ((300, 8), 44, 0xFF),
     ((-1, 63), 255, 2**63 - 1)],
)
def test_initial_header(args, size_class, bitmap):
    header = FastSlabHeaderOps(*args)
    assert header_fields(header)[0] == size_class and header_fields(header)[4] == bitmap
    assert header.py_find_free_object() == (-1 if bitmap == 0 else 0)


def test_constructor_arguments():
    assert header_fields(FastSlabHeaderOps(objects_per_slab=2, size_class_index=9))[::4] == (9, 3)
    with pytest.raises(TypeError) as info:
        FastSlabHeaderOps(1)
    assert str(info.value) == "__cinit__() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(OverflowError):
        FastSlabHeaderOps(2**31, 1)


@pytest.mark.parametrize("index", [64, 70, -1, INT32_MIN])
def test_untracked_indices_change_only_flags_and_generation(index):
    header = FastSlabHeaderOps(1, 8)
    assert header.py_is_object_free(index) is False
    header.py_allocate_object_at(index)
    assert header_fields(header)[1:3] == (0x10, 1) and header_fields(header)[4] == 0xFF
    header.py_deallocate_object_at(index)
    assert header_fields(header)[1:3] == (0, 2) and header_fields(header)[4] == 0xFF


def test_release_beyond_the_slab_counts_for_find_free_object():
    header = FastSlabHeaderOps(1, 2)
    for index in (0, 1):
        header.py_allocate_object_at(index)
    header.py_deallocate_object_at(40)
    assert header.py_find_free_object() == 40
    assert header_fields(header)[1] == 0x10  # 0x10000000000 is not the all-free 0b11


def test_generation_wraps():
    header = FastSlabHeaderOps(1, 8)
    record = bytearray(header.pack_header())
    record[1:6] = bytes([0x10, 0xFF, 0xFF, 0xFF, 0xFF])
    record[6:8] = crc16_modbus_bitwise(record[:6]).to_bytes(2, "little")
    header.unpack_header(bytes(record))
    header.py_allocate_object_at(0)
    assert header_fields(header)[2] == 0


@given(st.integers(0, 255), st.integers(0, 255), st.integers(0, 2**32 - 1), st.integers(0, 2**64 - 1))
def test_pack_unpack_round_trip(size_class, flags, generation, bitmap):
    flags &= 0x7F
    record = struct.pack("<BBLHQ", size_class, flags, generation, 0, bitmap)
    checksum = crc16_modbus_bitwise(record[:6])
    record = record[:6] + checksum.to_bytes(2, "little") + record[8:]
    header = FastSlabHeaderOps(0, 0)
    header.unpack_header(record)
    assert header.pack_header() == record


def test_unpack_copies_a_header_without_warning(caplog):
    source = FastSlabHeaderOps(7, 20)
    source.py_allocate_object_at(3)
    target = FastSlabHeaderOps(0, 0)
    with caplog.at_level(logging.WARNING, logger="korvane.memory.draskel"):
        assert target.unpack_header(source.pack_header()) is None
    assert caplog.records == []
    assert target.pack_header() == source.pack_header()


@pytest.mark.parametrize("position", range(6))
@pytest.mark.parametrize("flip", [0x01, 0x80, 0xFF])
def test_a_corrupted_checked_byte_is_always_flagged(position, flip, caplog):
    header = FastSlabHeaderOps(3, 10)
    header.py_allocate_object_at(2)
    record = bytearray(header.pack_header())
    record[position] ^= flip
    stored = int.from_bytes(record[6:8], "little")
    computed = crc16_modbus_bitwise(record[:6])
    with caplog.at_level(logging.WARNING, logger="korvane.memory.draskel"):
        header.unpack_header(bytes(record))
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("korvane.memory.draskel", "WARNING",
         "Header corruption detected: stored=%04x, computed=%04x" % (stored, computed))
    ]
    assert header_fields(header)[1] & 0x80


def test_corruption_warning_goes_through_the_module_logger_of_the_moment(monkeypatch):
    messages = []

    class Logger:
        def warning(self, message):
            messages.append(message)

    monkeypatch.setattr(draskel, "logger", Logger())
    header = FastSlabHeaderOps(0, 0)
    header.unpack_header(bytes(16))
    assert messages == ["Header corruption detected: stored=0000, computed=%04x" % crc16_modbus_bitwise(bytes(6))]


@pytest.mark.parametrize("length", [0, 15, 17])
def test_unpack_rejects_a_record_of_the_wrong_length(length):
    header = FastSlabHeaderOps(3, 10)
    before = header.pack_header()
    with pytest.raises(ValueError) as info:
        header.unpack_header(bytes(length))
    assert str(info.value) == "Invalid header length: %d bytes (expected 16)" % length
    assert header.pack_header() == before


@pytest.mark.parametrize(
    "data, message",
    [
        (None, "object of type 'NoneType' has no len()"),
        (bytearray(16), "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
        ("x" * 16, "Argument 'data' has incorrect type (expected bytes, got str)"),
    ],
)
def test_unpack_rejects_what_is_not_bytes(data, message):
    with pytest.raises(TypeError) as info:
        FastSlabHeaderOps(3, 10).unpack_header(data)
    assert str(info.value) == message


def test_header_matches_the_pure_python_version_under_random_operations():
    rng = random.Random(5)
    for objects in (0, 1, 10, 63, 64, 80, -3):
        native, model = FastSlabHeaderOps(objects, objects), pure.PySlabHeaderOps(objects, objects)
        for _ in range(400):
            index = rng.choice([rng.randrange(-2, 70), rng.randrange(max(objects, 1))])
            op = rng.choice(["py_allocate_object_at", "py_deallocate_object_at", "py_is_object_free"])
            assert getattr(native, op)(index) == getattr(model, op)(index)
            assert native.py_find_free_object() == model.py_find_free_object()
        assert native.pack_header() == model.pack_header()


# ---------------------------------------------------------------------------
# Bitmap operations


# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((10, 1, "is_set"), True),
        ((10, 0, "is_set"), False),
        ((10, 0, "set"), 11),
        ((10, 3, "clear"), 2),
        ((8, 0, "find_first"), 3),
        ((0, 0, "find_first"), -1),
        ((2**63, 99, "find_first"), 63),
        ((5, 70, "set"), 5),
        ((5, 64, "is_set"), False),
        ((5, -1, "set"), 5),
        ((2**64 - 1, -1, "is_set"), False),
        ((0, 63, "set"), 2**63),
        ((2**64 - 1, 0, "clear"), 2**64 - 2),
    ],
)
def test_fast_bitmap_operations(args, expected):
    result = fast_bitmap_operations(*args)
    assert result == expected and type(result) is type(expected)


@given(st.integers(0, 2**64 - 1), st.integers(-3, 70), st.sampled_from(["is_set", "set", "clear", "find_first"]))
def test_fast_bitmap_operations_match_the_pure_python_version(bitmap, index, operation):
    assert fast_bitmap_operations(bitmap, index, operation) == pure.py_bitmap_operations(bitmap, index, operation)


@pytest.mark.parametrize("operation, shown", [("toggle", "toggle"), ("", ""), (None, "None"), ("Set", "Set")])
def test_fast_bitmap_operations_rejects_unknown_operations(operation, shown):
    with pytest.raises(ValueError) as info:
        fast_bitmap_operations(1, 0, operation)
    assert str(info.value) == "Unknown operation: " + shown


def test_fast_bitmap_operations_argument_errors():
    class Text(str):
        pass

    with pytest.raises(OverflowError) as info:
        fast_bitmap_operations(-1, 0, "set")
    assert str(info.value) == "can't convert negative value to uint64_t"
    with pytest.raises(OverflowError):
        fast_bitmap_operations(2**64, 0, "set")
    with pytest.raises(TypeError) as info:
        fast_bitmap_operations(1, 0, Text("set"))
    assert str(info.value).startswith("Argument 'operation' has incorrect type (expected str, got Text). ")
    assert fast_bitmap_operations(operation="set", index=1, bitmap=0) == 2
