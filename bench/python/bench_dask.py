#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Dask scaling on this machine: W = 1, 2, 4 single-thread worker processes (run it on at
least 5 cores: taskset -c 2-7), the inputs persisted on the workers before the clock
starts, the gather timed apart.

    python bench/python/bench_dask.py [--samples 1000000]

- an F1 lookup (Forest.leafmap) of --samples samples in chunks of 50,000;
- S1 coding (coefsolve, log penalty, 256 x 512 basis) of 2,000 signals in chunks of 100.
Both from bench/peers/workloads.py. Prints the compute time per W, the speed-up over
W = 1 against 0.7 W, and the overhead per task (the time of a graph of 1,000 one-sample
chunks, per chunk)."""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "peers"))
import workloads  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=1_000_000)
    args = parser.parse_args()

    import dask.array as da

    import sparsetoolbox as st

    model, X, _ = workloads.f1_model(args.samples)
    forest = st.Forest.from_model(model)
    basis, signals, lam, beta, sigma = workloads.s1_workload(2000)
    basis, signals = basis.T.copy(), signals.T.copy()
    base = {}
    for workers in (1, 2, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            for name, data, chunk, function in (
                    ("F1 lookup", X, 50_000, lambda d: forest.leafmap(d)),
                    ("S1 coding", signals, 100,
                     lambda d: st.coefsolve(basis, d, None, 0, lam, beta, sigma, 0.01))):
                held = client.persist(da.from_array(data, chunks=(chunk, -1)))
                distributed.wait(held)
                client.rebalance(held)  # the chunks spread over the workers, not on one
                lazy = function(held)
                started = time.perf_counter()
                result = client.persist(lazy)
                distributed.wait(result)
                seconds = time.perf_counter() - started
                started = time.perf_counter()
                result.compute()
                gather = time.perf_counter() - started
                base.setdefault(name, seconds)
                speedup = base[name] / seconds
                print(f"{name}, W={workers}: {seconds:.3f} s (gather {gather:.3f} s), "
                      f"speed-up {speedup:.2f} (0.7 W = {0.7 * workers:.1f})", flush=True)
            empty = client.persist(da.zeros((1000, 32), np.float32, chunks=(1, -1)))
            distributed.wait(empty)
            started = time.perf_counter()
            distributed.wait(client.persist(forest.leafmap(empty)))
            per_task = (time.perf_counter() - started) / 1000
            print(f"overhead per task, W={workers}: {per_task * 1e3:.2f} ms", flush=True)


if __name__ == "__main__":
    import distributed
    main()
