#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Dask layer's cost and scaling on this machine: W = 1, 2, 4 single-thread worker
processes, the inputs persisted on the workers before the clock starts, the result
persisted and waited for (the gather is no part of it).

    python bench/python/bench_dask.py [--samples 1000000] [--queries 40000]
        [--references 100000] [--cores 5-8] [--repeats 3] [--only NAME]

For every function, the package's graph against the plain graph of the same in-memory
calls (map_blocks, or blockwise for the proximity blocks; the forest or basis as one
delayed key, as the package has it, but not sent to the workers ahead of the graph), the
median of --repeats runs of each, in turn, after a first run of each (its time printed
too: the package sends its constants to every worker then). Each run's time includes the
making of its graph:
- F1 lookup (Forest.leafmap) and Forest.apply of --samples samples in chunks of 50,000;
  Forest.transform of 200,000 in chunks of 10,000; Forest.proximity of 8,000 against
  8,000 in blocks of 2,000 x 2,000; ForestNeighbors.kneighbors (K = 10) of --queries in
  20 chunks against --references fitted samples of F1's distribution (40,000 queries:
  each of 4 workers gets the 40 MB leaf map once a graph, about 0.4 s here, so with
  10,000 queries, 0.8 s of work a worker, that copy alone holds the speed-up below
  0.7 W);
- S1 coding (coefsolve, log penalty, 256 x 512 basis) of 2,000 signals in chunks of 100,
  and bulkPivotSolveRidge on the same problem's Gram form.
Both from bench/peers/workloads.py. Then the speed-up over W = 1 against 0.7 W, and the
overhead per task (a graph of 1,000 one-sample chunks, per chunk). --cores pins worker k
to the k-th of those CPUs (the client and scheduler run where this script runs: pin it
with taskset to a CPU of its own)."""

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


def seconds(client, make):
    """The time to make a graph (make(): a dask array or a tuple of them) and persist
    it: the package sends a forest or fitted leaf map to the workers as it makes the
    graph, the first time."""
    started = time.perf_counter()
    lazy = make()
    results = client.persist(list(lazy) if isinstance(lazy, tuple) else [lazy])
    distributed.wait(results)
    elapsed = time.perf_counter() - started
    forget(client, *results)
    return elapsed


def plain(held, block, constants, meta, columns):
    """map_blocks of an in-memory call over the row chunks of held, the constants each
    one delayed key, named apart from the package's keys of the same values (which the
    package puts on the workers)."""
    import dask
    from dask.base import tokenize
    keys = [dask.delayed(c, pure=True, traverse=False, name=f"plain-{tokenize(c)}")
            for c in constants]
    return held.map_blocks(block, *keys, dtype=meta.dtype, chunks=(held.chunks[0], (columns,)),
                           meta=meta)


def cases(args):
    """F1's forest and the cases: (name, [(data, rows a chunk)...], the package's call of
    the persisted dask arrays, the plain graph of the same in-memory calls)."""
    import dask.array as da
    import scipy.sparse
    from sklearn.datasets import make_classification

    import sparsetoolbox as st
    from sparsetoolbox import _functions, _leaves

    model, X, _ = workloads.f1_model(args.samples)
    forest = st.Forest.from_model(model)
    basis, signals, lam, beta, sigma = workloads.s1_workload(2000)
    basis, signals = basis.T.copy(), signals.T.copy()
    gram = np.asfortranarray((basis @ basis.T).astype(np.float32))
    rhs = (signals @ basis.T).astype(np.float32)
    s1 = (0, lam, beta, sigma, 0.01)
    # F1's distribution again, as the neighbours' references
    references, _ = make_classification(n_samples=args.references, n_features=32,
                                        n_informative=16, random_state=2)
    knn = st.ForestNeighbors(forest, n_neighbors=10).fit(references.astype(np.float32))
    fitted = knn._fit_leaves
    # The trees held in a 1-tuple, as the package holds them: Dask's optimisations take a
    # graph value that is a tuple beginning with an array apart.
    trees = ((tuple(forest.host_trees()),),)
    module, n_trees = forest.module, forest.n_trees
    columns = forest._leaf_columns

    def lookup(block, held):
        return _functions.leafmap(module, block, n_trees, list(held[0]))

    def apply(block, held):
        return np.subtract(lookup(block, held), 1, dtype=np.int64)

    def embedding(block, held, columns):
        return _leaves.one_hot(lookup(block, held), *columns[0])

    def nearest(block, held, fitted):
        distances, indices = _leaves.neighbors(lookup(block, held), fitted, 10, None)
        return np.hstack([distances, indices])

    def coding(block, basis):
        return _functions.coefsolve(basis, block, None, *s1)

    def pivoting(block, gram):
        return _functions.bulkPivotSolveRidge(block, gram, np.diag(gram).copy(), 0.05, 512,
                                              0.001)

    def proximities(x, y):
        lx, ly = (plain(d, lookup, trees, np.empty((0, 0), np.uint32), n_trees) for d in (x, y))
        return da.blockwise(_functions.grove_proximity, "ij", lx, "ik", ly, "jk",
                            dtype=np.float64, meta=np.empty((0, 0)), concatenate=True)

    f1 = [(X, 50_000)]
    return forest, [
        ("F1 lookup", f1, forest.leafmap,
         lambda x: plain(x, lookup, trees, np.empty((0, 0), np.uint32), n_trees)),
        ("F1 apply", f1, forest.apply,
         lambda x: plain(x, apply, trees, np.empty((0, 0), np.int64), n_trees)),
        ("F1 transform", [(X[:200_000], 10_000)], forest.transform,
         lambda x: plain(x, embedding, trees + ((columns,),), scipy.sparse.csr_matrix((0, 0)),
                         columns[2])),
        ("F1 proximity", [(X[:8000], 2000), (X[8000:16000], 2000)], forest.proximity,
         proximities),
        ("F1 neighbours", [(X[:args.queries], args.queries // 20)], knn.kneighbors,
         lambda x: plain(x, nearest, trees + (fitted,), np.empty((0, 0)), 20)),
        ("S1 coding", [(signals, 100)], lambda d: st.coefsolve(basis, d, None, *s1),
         lambda x: plain(x, coding, (basis,), np.empty((0, 0)), basis.shape[0])),
        ("S1 greedy", [(rhs, 100)],
         lambda d: st.bulkPivotSolveRidge(d, gram, np.diag(gram).copy(), 0.05, 512, 0.001),
         lambda x: plain(x, pivoting, (gram,), np.empty((0, 0), np.float32), gram.shape[0])),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=40_000)
    parser.add_argument("--references", type=int, default=100_000)
    parser.add_argument("--cores", type=cpu_list, default=None)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default="", help="the cases whose names hold this text")
    args = parser.parse_args()

    import dask.array as da

    forest, work = cases(args)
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
            for name, inputs, package, baseline in work:
                if args.only not in name:
                    continue
                held = [client.persist(da.from_array(data, chunks=(chunk, -1)))
                        for data, chunk in inputs]
                distributed.wait(held)
                client.rebalance(held)  # the chunks spread over the workers, not on one
                # each worker's first run of a case faults in its memory: not in the median
                first = seconds(client, lambda: package(*held))
                seconds(client, lambda: baseline(*held))
                ours, theirs = [], []
                for _ in range(args.repeats):
                    ours.append(seconds(client, lambda: package(*held)))
                    theirs.append(seconds(client, lambda: baseline(*held)))
                ours, theirs = statistics.median(ours), statistics.median(theirs)
                base.setdefault(name, ours)
                print(f"{name}, W={workers}: {ours:.3f} s, plain graph {theirs:.3f} s "
                      f"(x{ours / theirs:.2f}); speed-up {base[name] / ours:.2f} "
                      f"(0.7 W = {0.7 * workers:.1f}); first run {first:.3f} s", flush=True)
                forget(client, *held)
            empty = client.persist(da.zeros((1000, 32), np.float32, chunks=(1, -1)))
            distributed.wait(empty)
            per_task = seconds(client, lambda: forest.leafmap(empty)) / 1000
            print(f"overhead per task, W={workers}: {per_task * 1e3:.2f} ms", flush=True)


if __name__ == "__main__":
    import distributed
    main()
