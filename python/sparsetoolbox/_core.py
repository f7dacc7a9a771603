# SPDX-License-Identifier: BSD-3-Clause
"""What every call shares: the extension's call, the module errors as Python exceptions,
the thread count of a call, the conversion of arguments, and the help texts."""

import sys
from pathlib import Path

import numpy as np

from . import _binding


class ToolboxError(Exception):
    """A module's error: ``identifier`` (``"prefix:mnemonic"``, empty for the plain
    messages of coefsolve's argument counts) and ``text``, the module's own message."""

    def __init__(self, identifier, text):
        super().__init__(f"{identifier}: {text}" if identifier else text)
        self.identifier = identifier
        self.text = text

    def __reduce__(self):  # pickles (Dask sends errors between processes)
        return type(self), (self.identifier, self.text)


class ToolboxValueError(ToolboxError, ValueError):
    """A bad argument value."""


class ToolboxTypeError(ToolboxError, TypeError):
    """An argument of the wrong class."""


class ToolboxMemoryError(ToolboxError, MemoryError):
    """The call's work storage could not be had (``PREFIX:outOfMemory``)."""


class ToolboxRuntimeError(ToolboxError, RuntimeError):
    """Any other failure: a fatal numeric report (``coefsolve:fatal``), a fault of the
    module itself (``PREFIX:internal``)."""


# By the mnemonic after the colon; every other identifier is a bad argument value.
_ERROR_CLASSES = {
    "outOfMemory": ToolboxMemoryError,
    "internal": ToolboxRuntimeError,
    "fatal": ToolboxRuntimeError,
    "interrupted": ToolboxRuntimeError,
    "notDouble": ToolboxTypeError,
    "notSingle": ToolboxTypeError,
    "notScalar": ToolboxTypeError,
    "notUint32": ToolboxTypeError,
}


def module_error(identifier, text):
    """The exception for a module error."""
    return _ERROR_CLASSES.get(identifier.partition(":")[2], ToolboxValueError)(identifier, text)


def _in_dask_worker():
    if "distributed" not in sys.modules:
        return False
    try:
        sys.modules["distributed"].get_worker()
    except (ValueError, AttributeError):
        return False
    return True


def threads(n_jobs):
    """The thread limit of a call for scikit-learn's n_jobs: None follows TOOLBOX_THREADS,
    then OMP_NUM_THREADS, then every CPU the process may use, except inside a Dask worker,
    whose threads are its parallelism (1); k > 0 at most k; -1 every CPU, -2 all but one."""
    if n_jobs is None:
        return 1 if "distributed" in sys.modules and _in_dask_worker() else 0
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, (int, np.integer)):
        raise TypeError(f"n_jobs must be None or a whole number, not {type(n_jobs).__name__}")
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs must not be 0: None, k > 0, or -1 for every CPU")
    if n_jobs < 0:
        return max(1, _binding.cpus_available() + 1 + n_jobs)
    return n_jobs


def call(module, nlhs, inputs, n_jobs=None):
    """The module's outputs (numpy arrays over the host's, in the host's shape, F-ordered)
    for host inputs made by the helpers below."""
    try:
        return _binding.call(module, nlhs, inputs, threads(n_jobs))
    except _binding.CallError as err:
        raise module_error(*err.args) from None


def numbers(name, value, dtype):
    """value as a numpy array of real numbers: of its own dtype when that is one, else of
    dtype; a TypeError naming the argument for what holds no numbers."""
    if hasattr(value, "toarray") or type(value).__module__.startswith("scipy.sparse"):
        raise TypeError(f"{name}: a sparse matrix was given; dense data is required "
                        "(use .toarray())")
    try:
        array = np.asarray(value)
    except Exception as err:
        raise TypeError(f"{name}: cannot be read as an array: {err}") from None
    if array.dtype.kind == "c":
        raise TypeError(f"{name}: complex data is not supported")
    if array.dtype.kind not in "biuf":
        try:
            array = array.astype(dtype)
        except (TypeError, ValueError) as err:
            raise TypeError(f"{name}: holds {array.dtype} values that are not numbers: "
                            f"{err}") from None
    return array


def matrix(name, value, dtype):
    """value as a C-contiguous 2-d array of dtype, converted as scikit-learn's check_array
    converts (numbers of any real dtype cast, nothing copied when it is already right)."""
    if type(value) is np.ndarray and value.dtype == dtype and value.ndim == 2 and \
            value.flags.c_contiguous:
        return value  # the common case, checked first: it costs a call nothing
    array = numbers(name, value, dtype)
    if array.ndim != 2:
        raise ValueError(f"{name}: expected a 2-d array, got {array.ndim}-d with shape "
                         f"{array.shape}; reshape 1-d data with .reshape(1, -1) for one "
                         "sample or .reshape(-1, 1) for one feature")
    return np.ascontiguousarray(array, dtype=dtype)


def scalar(name, value):
    """A scalar input of a module: a number (numpy's too, or an array of one) as the host's
    double scalar; any other array of numbers as the host array of its values, which the
    module refuses as its own scalar check does; None as the host's empty array."""
    if type(value) in (int, float, bool) or value is None:
        return value  # the common case, checked first
    array = numbers(name, value, np.float64)
    if array.size == 1:
        return float(array.reshape(()))
    if array.ndim > 2:
        raise TypeError(f"{name}: a number is wanted, not an array of shape {array.shape}")
    return np.asfortranarray(array, dtype=np.float64)


def host(array):
    """The host's view of a C-ordered (rows, columns) array: columns-by-rows, no copy."""
    return array.T


def tree_values(name, tree):
    """A tree as the host matrix of the same shape (a 1-d array as a column): float32 and
    F-ordered, so that its values in the host's storage order are its node records. No
    copy when it is already so (the (n_nodes, record) rows of a Forest, transposed)."""
    array = np.asarray(tree)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name}: node records are numbers, not {array.dtype}")
    if array.ndim > 2:
        raise ValueError(f"{name}: a tree is a matrix or a vector, not {array.ndim}-d")
    return np.asfortranarray(array, dtype=np.float32)


# --- help texts -----------------------------------------------------------------------

_HELP_FOLDERS = (Path(__file__).resolve().parent / "help",
                 Path(__file__).resolve().parents[2] / "toolbox")


def help_text(module):
    """The help of `help MODULE`, from the module's help file, without comment marks."""
    for folder in _HELP_FOLDERS:
        path = folder / f"{module}.m"
        if path.is_file():
            break
    else:
        return f"(the help file {module}.m is not installed)"
    lines = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.startswith("%"):
            break
        lines.append(line[2:] if line.startswith("% ") else line[1:])
    return "\n".join(lines).rstrip()


def with_help(module, python_part):
    """A docstring: the Python calling form, then the module's help as Octave shows it."""
    def decorate(function):
        function.__doc__ = (python_part.rstrip() + "\n\n    Notes\n    -----\n    The module's "
                            f"help (``help {module}`` in Octave), whose shapes are the "
                            "host's: a host D-by-N matrix is numpy's (N, D).\n\n" +
                            "\n".join("    " + line if line else ""
                                      for line in help_text(module).splitlines()) + "\n")
        return function
    return decorate
