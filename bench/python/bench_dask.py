#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Dask scaling on this machine: W = 1, 2, 4 single-thread worker processes (run it on at
least 5 cores: taskset -c 2-7), the inputs persisted on the workers before the clock
starts, the gather timed apart.

    python bench/python/bench_dask.py [--trees 100] [--depth 20] [--samples 1000000]

- an F1 lookup (Forest.leafmap) of --samples samples in chunks of 50,000;
- S1 coding (coefsolve, log penalty, 256 x 512 basis) of 2,000 signals in chunks of 100.
Prints the compute time per W, the speed-up over W = 1 against 0.7 W, and the overhead
per task (the time of a graph of empty chunks, per chunk)."""

import argparse
import time

import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--depth", type=int, default=20)
    parser.add_argument("--samples", type=int, default=1_000_000)
    args = parser.parse_args()

    import dask.array as da
    from sklearn.ensemble import RandomForestRegressor

    import sparsetoolbox as st

    rng = np.random.default_rng(1)
    train = rng.standard_normal((100_000, 32)).astype(np.float32)
    y = train[:, 0] * train[:, 1] + np.sin(train[:, 2])
    model = RandomForestRegressor(args.trees, max_depth=args.depth, n_jobs=-1,
                                  random_state=0).fit(train, y)
    forest = st.Forest.from_model(model)
    X = rng.standard_normal((args.samples, 32)).astype(np.float32)
    basis = rng.standard_normal((512, 256))
    signals = rng.standard_normal((2000, 256))
    base = {}
    for workers in (1, 2, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            for name, data, chunk, function in (
                    ("F1 lookup", X, 50_000, lambda d: forest.leafmap(d)),
                    ("S1 coding", signals, 100,
                     lambda d: st.coefsolve(basis, d, None, 0, 50.0, 2.2, 0.316, 0.01))):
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
