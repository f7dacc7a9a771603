# SPDX-License-Identifier: BSD-3-Clause
"""The functions that Dask tasks of the package run. The graph holds step() pickled by
value, loaded by the standard library's pickle.loads, and the tasks' arguments are plain
arrays, numbers and names: a worker without the package can still read every task, and
fails it with a clear error instead of never running it.

A chunk's call does not raise in its task: run() hands back the result or the error,
and small tasks carry the error of the first failing chunk, in sample order, to every
later chunk, so that whichever chunk a computation meets first, the error raised is the
one a single call over all samples would have met first."""


def run(function, *args):
    """("ok", result) or ("error", exception) of sparsetoolbox._dask's `function` on one
    chunk's arguments, on a worker."""
    try:
        from sparsetoolbox import _dask
    except ImportError as err:
        import os
        import socket
        return ("error", RuntimeError(
            f"the package sparsetoolbox cannot be imported on the Dask worker on "
            f"{socket.gethostname()} (pid {os.getpid()}): {err}; install the same wheel on "
            "every worker"))
    try:
        return ("ok", getattr(_dask, function)(*args))
    except Exception as err:  # noqa: BLE001 - every failure travels in order
        return ("error", err)


def error_of(outcome):
    """The chunk's error, or None: small, so that the chain moves no data."""
    return outcome[1] if outcome[0] == "error" else None


def first_error(earlier, later):
    """The error of the first failing chunk of two runs of chunks, the earlier first."""
    return earlier if earlier is not None else later


def result(outcome, *errors):
    """The chunk's result, or the first of the errors of the runs of chunks up to and
    including it, given in sample order."""
    for error in errors:
        if error is not None:
            raise error
    return outcome[1]


def step(kind, *args):
    """The step named kind ("run", "error_of", "first_error", "result") on args."""
    return {"run": run, "error_of": error_of, "first_error": first_error,
            "result": result}[kind](*args)
