# SPDX-License-Identifier: BSD-3-Clause
"""The demo's learning loop (demo/sparse_coding_demo.m) over numpy rows: every round codes
a batch of signals with coefsolve under the log penalty, steps the basis along the
reconstruction error's gradient and rescales every function to unit norm.

The batch is cut into fixed chunks; each chunk's partial update S_c' R_c is formed on its
own (one BLAS thread) and the partials are added in chunk order, so the basis has the same
bits whether the chunks run here (map=builtins.map) or on a cluster (see
examples/dask_learn_basis.py)."""

import numpy as np

from ._functions import coefsolve


def initial_basis(n_components, n_features, random_state):
    rng = np.random.default_rng(random_state)
    basis = rng.standard_normal((n_components, n_features))
    basis /= np.sqrt(np.sum(basis ** 2, axis=1))[:, None]
    return basis


def chunk_update(basis, batch, lam, beta, sigma, tol):
    """(S' R, |R|^2, |X|^2, sum |S|) of one chunk of a batch: the partial update of the
    basis and the chunk's share of the round's figures. One BLAS thread, one core thread."""
    codes = coefsolve(basis, batch, None, 0, lam, beta, sigma, tol, n_jobs=1)
    with _one_blas_thread():
        residual = batch - codes @ basis
        return (codes.T @ residual, float(np.sum(residual ** 2)), float(np.sum(batch ** 2)),
                float(np.sum(np.abs(codes))))


def learn(X, basis, rounds, batch_size, chunk_size, lam, beta, sigma, tol, eta, random_state,
          map=map):
    """The learned basis (n_components, n_features) and the figures of the last round.
    map(function, *iterables) runs the chunks of a round and yields their results in
    chunk order; the sums are always formed here, in that order."""
    rng = np.random.default_rng(random_state)
    n = X.shape[0]
    chunk_size = batch_size if chunk_size is None else chunk_size
    basis = np.array(basis, dtype=np.float64, order="C")
    figures = None
    for round_number in range(1, rounds + 1):
        rows = rng.integers(0, n, size=batch_size)
        batch = X[rows]
        chunks = [batch[i:i + chunk_size] for i in range(0, batch_size, chunk_size)]
        parts = list(map(chunk_update, [basis] * len(chunks), chunks, [lam] * len(chunks),
                         [beta] * len(chunks), [sigma] * len(chunks), [tol] * len(chunks)))
        update = parts[0][0].copy()
        for part in parts[1:]:
            update += part[0]
        # full steps for the first half, then slowing down to a tenth, as in the demo
        rate = eta * min(1.0, 2.0 * (1.0 - round_number / rounds) + 0.1)
        basis += rate * update / batch_size
        basis /= np.sqrt(np.sum(basis ** 2, axis=1))[:, None]
        residual = sum(p[1] for p in parts)
        signal = sum(p[2] for p in parts)
        figures = {"residual": float(np.sqrt(residual / signal)) if signal else 0.0,
                   "mean_abs_code": sum(p[3] for p in parts) / (batch_size * basis.shape[0])}
    return basis, figures


class _one_blas_thread:
    """threadpoolctl's limit of BLAS to one thread, where threadpoolctl is installed."""

    def __enter__(self):
        try:
            from threadpoolctl import threadpool_limits
        except ImportError:
            self.limit = None
            return self
        self.limit = threadpool_limits(1, user_api="blas")
        return self

    def __exit__(self, *exc):
        if self.limit is not None:
            self.limit.unregister() if hasattr(self.limit, "unregister") else \
                self.limit.restore_original_limits()
        return False
