#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Learns a sparse-coding basis on a Dask cluster with the demo's loop
(sparsetoolbox.learning): every round's batch is cut into fixed chunks, each chunk is
coded (coefsolve, one thread) and reduced to its partial update (one BLAS thread) on a
worker, and the partial updates are added here in chunk order. The basis therefore has
the bits of the same loop run in memory, on any number of workers.

    python examples/dask_learn_basis.py [--scheduler ADDRESS] [--workers N] [--rounds R]

Without --scheduler it starts a LocalCluster of N worker processes (default 3). It
learns from whitened-like random patches (a fixed seed), prints the last round's figures
and whether the in-memory loop gives the same bits (--check)."""

import argparse

import numpy as np


def patches(n, side=8, seed=0):
    """Signals with the correlations of smooth images: random fields smoothed once."""
    rng = np.random.default_rng(seed)
    raw = rng.standard_normal((n, side + 2, side + 2))
    smooth = (raw[:, 1:-1, 1:-1] * 4 + raw[:, :-2, 1:-1] + raw[:, 2:, 1:-1] +
              raw[:, 1:-1, :-2] + raw[:, 1:-1, 2:]) / 8
    x = smooth.reshape(n, side * side)
    x -= x.mean(axis=1, keepdims=True)
    return x * np.sqrt(0.1) / x.std()


def cluster_map(client):
    """map() for sparsetoolbox.learning.learn: the chunks on the workers, the results
    back in chunk order."""
    def mapped(function, *iterables):
        futures = client.map(function, *iterables, pure=False)
        return client.gather(futures)
    return mapped


def learn(X, rounds, map=map, components=128, batch=100, chunk=25, seed=1):
    from sparsetoolbox import learning
    basis = learning.initial_basis(components, X.shape[1], seed)
    return learning.learn(X, basis, rounds, batch, chunk, 50.0, 2.2, 0.316, 0.01, 10.0,
                          seed + 1, map=map)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running scheduler")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--check", action="store_true",
                        help="also run the loop in memory and compare the bits")
    args = parser.parse_args()
    import distributed
    X = patches(20_000)
    if args.scheduler:
        client = distributed.Client(args.scheduler)
    else:
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None)
        client = distributed.Client(cluster)
    with client:
        basis, figures = learn(X, args.rounds, map=cluster_map(client))
    print(f"{args.rounds} rounds: residual {figures['residual']:.3f} of the signal, "
          f"mean |s| {figures['mean_abs_code']:.3f}")
    if args.check:
        here, _ = learn(X, args.rounds)
        same = here.tobytes() == basis.tobytes()
        print("the in-memory loop gives the same bits" if same else "DIFFERENT bits")
        raise SystemExit(0 if same else 1)


if __name__ == "__main__":
    main()
