#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Dask layer's cost and scaling on this machine: W = 1, 2, 4 single-thread worker
processes, the inputs persisted on the workers before the clock starts, the result
persisted and waited for (the gather is no part of it).

    python bench/python/bench_dask.py [--samples 1000000] [--cores 5-8] [--repeats 3]

For every function, the package's graph against a plain map_blocks of the same in-memory
calls (the forest or basis as one delayed key, as the package has it), the median of
--repeats runs of each, taken in turn:
- F1 lookup (Forest.leafmap) and Forest.apply of --samples samples in chunks of 50,000;
- S1 coding (coefsolve, log penalty, 256 x 512 basis) of 2,000 signals in chunks of 100,
  and bulkPivotSolveRidge on the same problem's Gram form.
Both from bench/peers/workloads.py. Then the speed-up over W = 1 against 0.7 W, and the
overhead per task (a graph of 1,000 one-sample chunks, per chunk). --cores pins worker k
to the k-th of those CPUs (the client and scheduler share them)."""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "peers"))
import workloads  # noqa: E402


def cpu_list(text):
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores += range(int(first), int(last or first) + 1)
    return cores


def forget(client, *collections):
    """Waits until the scheduler holds none of the collections' keys, so that the next
    run of the same graph computes again."""
    keys = {str(k) for c in collections for k in _flat(c.__dask_keys__())}
    client.cancel(list(collections))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        held = client.run_on_scheduler(lambda dask_scheduler, keys=keys: sum(
            str(k) in keys for k in dask_scheduler.tasks))
        if not held:
            return
        time.sleep(0.02)


def _flat(keys):
    if isinstance(keys, list):
        for k in keys:
            yield from _flat(k)
    else:
        yield keys


def seconds(client, lazy):
    started = time.perf_counter()
    result = client.persist(lazy)
    distributed.wait(result)
    elapsed = time.perf_counter() - started
    forget(client, result)
    return elapsed


def cases(samples):
    """F1's forest and (name, data, rows a chunk, the package's call of a dask array, the in-memory call
    of one block and its constants, result dtype and columns)."""
    import sparsetoolbox as st
    from sparsetoolbox import _functions

    model, X, _ = workloads.f1_model(samples)
    forest = st.Forest.from_model(model)
    basis, signals, lam, beta, sigma = workloads.s1_workload(2000)
    basis, signals = basis.T.copy(), signals.T.copy()
    gram = np.asfortranarray((basis @ basis.T).astype(np.float32))
    rhs = (signals @ basis.T).astype(np.float32)
    trees = tuple(forest.host_trees())
    s1 = (0, lam, beta, sigma, 0.01)

    # The trees held in a 1-tuple, as the package holds them: Dask's optimisations take a
    # graph value that is a tuple beginning with an array apart.
    module = forest.module

    def lookup(block, held):
        return _functions.leafmap(module, block, len(held[0]), list(held[0]))

    def apply(block, held):
        return np.subtract(lookup(block, held), 1, dtype=np.int64)

    def coding(block, basis):
        return _functions.coefsolve(basis, block, None, *s1)

    def pivoting(block, gram):
        return _functions.bulkPivotSolveRidge(block, gram, np.diag(gram).copy(), 0.05, 512,
                                              0.001)

    return forest, [
        ("F1 lookup", X, 50_000, forest.leafmap, lookup, ((trees,),), np.uint32, forest.n_trees),
        ("F1 apply", X, 50_000, forest.apply, apply, ((trees,),), np.int64, forest.n_trees),
        ("S1 coding", signals, 100, lambda d: st.coefsolve(basis, d, None, *s1), coding,
         (basis,), np.float64, basis.shape[0]),
        ("S1 greedy", rhs, 100,
         lambda d: st.bulkPivotSolveRidge(d, gram, np.diag(gram).copy(), 0.05, 512, 0.001),
         pivoting, (gram,), np.float32, gram.shape[0]),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=1_000_000)
    parser.add_argument("--cores", type=cpu_list, default=None)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default="", help="the cases whose names hold this text")
    args = parser.parse_args()

    import dask
    import dask.array as da

    forest, work = cases(args.samples)
    base = {}
    for workers in (1, 2, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            if args.cores:
                for address, core in zip(sorted(client.scheduler_info()["workers"]),
                                         args.cores):
                    client.run(os.sched_setaffinity, 0, {core}, workers=[address])
            client.run(__import__, "sparsetoolbox._dask")  # no part of a chunk's time
            for name, data, chunk, package, block, constants, dtype, columns in work:
                if args.only not in name:
                    continue
                held = client.persist(da.from_array(data, chunks=(chunk, -1)))
                distributed.wait(held)
                client.rebalance(held)  # the chunks spread over the workers, not on one
                keys = [dask.delayed(c, pure=True, traverse=False) for c in constants]
                plain = held.map_blocks(block, *keys, dtype=dtype,
                                        chunks=(held.chunks[0], (columns,)),
                                        meta=np.empty((0, 0), dtype))
                ours, theirs = [], []
                for _ in range(args.repeats):
                    ours.append(seconds(client, package(held)))
                    theirs.append(seconds(client, plain))
                ours, theirs = statistics.median(ours), statistics.median(theirs)
                base.setdefault(name, ours)
                print(f"{name}, W={workers}: {ours:.3f} s, map_blocks {theirs:.3f} s "
                      f"(x{ours / theirs:.2f}); speed-up {base[name] / ours:.2f} "
                      f"(0.7 W = {0.7 * workers:.1f})", flush=True)
                forget(client, held)
            empty = client.persist(da.zeros((1000, 32), np.float32, chunks=(1, -1)))
            distributed.wait(empty)
            per_task = seconds(client, forest.leafmap(empty)) / 1000
            print(f"overhead per task, W={workers}: {per_task * 1e3:.2f} ms", flush=True)


if __name__ == "__main__":
    import distributed
    main()
