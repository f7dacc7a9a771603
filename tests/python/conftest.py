# SPDX-License-Identifier: BSD-3-Clause
# The tests run against the installed package (scripts/test-python.sh installs the wheel
# into a venv), never against the source folder.
import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261221)


def bits(array):
    """The bit pattern of an array, for comparisons that admit no rounding."""
    array = np.ascontiguousarray(array)
    return array.dtype.str, array.shape, array.view(np.uint8).tobytes()
