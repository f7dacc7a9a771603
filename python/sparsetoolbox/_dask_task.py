# SPDX-License-Identifier: BSD-3-Clause
"""The function that every Dask task of the package runs. The graph holds it pickled by
value, loaded by the standard library's pickle.loads, and the tasks' arguments are plain
arrays, numbers and names: a worker without the package can still read every task, and
fails it with a clear error instead of never running it."""


def run(function, start, *args):
    """sparsetoolbox._dask's `function` on one chunk's arguments, on a worker. A module
    error names the samples of the chunk, which begins at row `start`, by their place in
    the whole array, as one call over all of it would."""
    try:
        from sparsetoolbox import _dask
    except ImportError as err:
        import os
        import socket
        raise RuntimeError(
            f"the package sparsetoolbox cannot be imported on the Dask worker on "
            f"{socket.gethostname()} (pid {os.getpid()}): {err}; install the same wheel on "
            "every worker") from None
    try:
        return getattr(_dask, function)(*args)
    except Exception as err:  # noqa: BLE001 - renumbered, then raised as it was
        raise _dask.in_whole_array(err, start) from None
