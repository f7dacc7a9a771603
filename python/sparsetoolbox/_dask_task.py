# SPDX-License-Identifier: BSD-3-Clause
"""The one function that Dask tasks of the package run. Dask sends it by value (cloudpickle),
with its arguments as plain arrays and names, so that a worker without the package can
still read the task and then fails it with a clear error instead of never running it."""


def run_block(*args, function):
    """sparsetoolbox._dask's `function` on one chunk's arguments, on a worker."""
    try:
        from sparsetoolbox import _dask
    except ImportError as err:
        import socket
        raise RuntimeError(f"the package sparsetoolbox cannot be imported on the Dask worker "
                           f"on {socket.gethostname()} (pid {__import__('os').getpid()}): "
                           f"{err}; install the same wheel on every worker") from None
    return getattr(_dask, function)(*args)
