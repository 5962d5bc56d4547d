"""Fixtures that the tests of korvane.jit.melquor share."""
import logging

import pytest
from melquor_support import LOGGER_NAME


@pytest.fixture
def debug_records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    caplog.clear()

    def records():
        return [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER_NAME]

    return records
