#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Forest proximities and nearest neighbours (grove_proximity, grove_neighbors) against
their peers, in one run. The forest: RandomForestClassifier(n_estimators=100), grown to
purity, on samples of 16 standard normal features labelled x1 + x2 > 0.

    python bench/python/bench_grove.py [--dense 20000] [--r-size 5000] [--queries 100000]
                                       [--references 1000000] [--train 100000]
                                       [--skip dense,r,neighbors]

- dense: the N x N proximities of the N training samples, one core (n_jobs=1) and every
  core the process may use (n_jobs=-1), symmetric (one map) and of two maps (the same
  map twice); against the one-hot leaf matrix E as scipy CSR, (E @ E.T).toarray() / T
  (scipy's product runs on one core); and against the bound of writing N x N doubles
  into fresh memory (numpy's fill of a new array, one core), as a fraction reached.
- r: R's randomForest of the same recipe on --r-size samples, predict(rf, X,
  proximity = TRUE) timed in R (one core), against grove_proximity on the terminal
  nodes of that same R forest (predict(..., nodes = TRUE)).
- neighbors: a forest trained on --train samples; the 10 nearest of --queries fresh
  queries among --references fresh references, time and peak resident memory (in a
  process of its own); against the blocked scipy product E_q @ E_ref.T followed by
  argpartition, timed on a few blocks of queries and estimated for all of them.
Pin it for one-core figures (taskset -c 9); the all-core figures take what the mask
allows. Times are the best of --repeats runs."""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import sparsetoolbox as st


def forest_recipe(n, seed, n_jobs=-1):
    from sklearn.ensemble import RandomForestClassifier
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 16)).astype(np.float32)
    y = x[:, 0] + x[:, 1] > 0
    model = RandomForestClassifier(n_estimators=100, n_jobs=n_jobs, random_state=seed).fit(x, y)
    return st.Forest.from_model(model), x, y


def best(function, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        out = function()
        times.append(time.perf_counter() - started)
        del out
    return min(times)


def one_hot(leaves, columns=None):
    """The one-hot leaf matrix: a column per (tree, leaf number) of the map."""
    n, t = leaves.shape
    if columns is None:
        columns = [np.unique(leaves[:, k]) for k in range(t)]
    offsets = np.cumsum([0] + [len(c) for c in columns])
    rows, cols = [], []
    for k in range(t):
        place = np.searchsorted(columns[k], leaves[:, k])
        found = place < len(columns[k])
        found[found] = columns[k][place[found]] == leaves[found, k]
        rows.append(np.flatnonzero(found))
        cols.append(offsets[k] + place[found])
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    e = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, offsets[-1]))
    return e, columns


def write_bound(n, m, repeats):
    def fill():
        out = np.empty((n, m))
        out.fill(0.5)
        return out
    return best(fill, repeats)


def dense(args):
    n = args.dense
    forest, x, _ = forest_recipe(n, 1)
    leaves = forest.leafmap(x)
    t = leaves.shape[1]
    print(f"== dense proximity, {n} x {n}, {t} trees, {os.cpu_count()} CPUs, "
          f"mask {len(os.sched_getaffinity(0))}")
    bound = write_bound(n, n, args.repeats)
    rows = []
    for name, call in (("symmetric, one core", lambda: st.grove_proximity(leaves, n_jobs=1)),
                       ("two maps, one core", lambda: st.grove_proximity(leaves, leaves, n_jobs=1)),
                       ("symmetric, all cores", lambda: st.grove_proximity(leaves, n_jobs=-1)),
                       ("two maps, all cores", lambda: st.grove_proximity(leaves, leaves, n_jobs=-1)),
                       # the whole call a user makes: the descent, then the proximities
                       ("Forest.proximity(X) whole, one core", lambda: forest.proximity(x, n_jobs=1)),
                       ("Forest.proximity(X) whole, all cores", lambda: forest.proximity(x, n_jobs=-1))):
        rows.append((name, best(call, args.repeats)))
    e, _ = one_hot(leaves)
    scipy_time = best(lambda: (e @ e.T).toarray() / t, max(1, args.repeats - 1))
    product = (e @ e.T)
    print(f"nonzero pairs: {product.nnz} ({product.nnz / n / n:.0%})")
    del product
    check = st.grove_proximity(leaves[:500], leaves)
    assert np.array_equal(check, (e[:500] @ e.T).toarray() / t), "the proximities differ from scipy's"
    print(f"scipy CSR product (one core): {scipy_time:.3f} s")
    print(f"write bound (numpy fill of a new {n} x {n} float64 array, one core): {bound:.3f} s "
          f"({n * n * 8 / bound / 1e9:.1f} GB/s)")
    for name, seconds in rows:
        print(f"{'' if name.startswith('Forest') else 'grove_proximity '}{name}: {seconds:.3f} s, {scipy_time / seconds:.1f}x scipy, "
              f"{bound / seconds:.0%} of the one-core write bound")


R_SCRIPT = r"""
suppressMessages(library(randomForest))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1], header = FALSE)
x <- as.matrix(d[, 1:16]); y <- factor(d[, 17])
set.seed(1)
rf <- randomForest(x, y, ntree = 100)
best <- Inf
for (i in 1:as.integer(args[3])) {
  t <- system.time(p <- predict(rf, x, proximity = TRUE))[["elapsed"]]
  best <- min(best, t)
}
nodes <- attr(predict(rf, x, nodes = TRUE), "nodes")
write.table(nodes, args[2], row.names = FALSE, col.names = FALSE, sep = ",")
write.table(p$proximity[1:50, ], paste0(args[2], ".prox"), row.names = FALSE, col.names = FALSE,
            sep = ",")
cat(best, "\n")
"""


def r_peer(args):
    if shutil.which("Rscript") is None:
        print("== R: Rscript not found (scripts/setup.sh bench installs r-cran-randomforest)")
        return
    n = args.r_size
    rng = np.random.default_rng(3)
    x = rng.standard_normal((n, 16))
    y = (x[:, 0] + x[:, 1] > 0).astype(int)
    with tempfile.TemporaryDirectory() as work:
        data, nodes, script = (os.path.join(work, f) for f in ("data.csv", "nodes.csv", "rf.R"))
        np.savetxt(data, np.column_stack([x, y]), delimiter=",", fmt="%.17g")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        out = subprocess.run(["Rscript", script, data, nodes, str(args.repeats)], check=True,
                             capture_output=True, text=True).stdout
        r_time = float(out.split()[-1])
        leaves = np.asfortranarray(np.loadtxt(nodes, delimiter=",", dtype=np.int64)).astype(np.uint32)
        r_prox = np.loadtxt(nodes + ".prox", delimiter=",")
    ours = best(lambda: st.grove_proximity(leaves, n_jobs=1), args.repeats)
    same = np.allclose(st.grove_proximity(leaves)[:50], r_prox, rtol=0, atol=1e-12)
    print(f"== R randomForest, {n} x {n}, {leaves.shape[1]} trees, one core")
    print(f"R predict(rf, X, proximity = TRUE): {r_time:.3f} s")
    print(f"grove_proximity on R's terminal nodes, one core: {ours:.3f} s, {r_time / ours:.1f}x R "
          f"(first 50 rows equal to R's: {same})")


def neighbors_child(args):
    """In a process of its own: the call's time and the growth of the peak resident set."""
    refs = np.load(args.child[0], mmap_mode="r")
    queries = np.load(args.child[1], mmap_mode="r")
    refs, queries = np.asfortranarray(refs), np.asfortranarray(queries)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    index, _ = st.grove_neighbors(queries, refs, 10, n_jobs=int(args.child[2]))
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    np.save(args.child[3], index[:200])
    print(seconds, (peak - base) / 1024)


def neighbors(args):
    forest, _, _ = forest_recipe(args.train, 2)
    rng = np.random.default_rng(4)
    refs = forest.leafmap(rng.standard_normal((args.references, 16)).astype(np.float32))
    queries = forest.leafmap(rng.standard_normal((args.queries, 16)).astype(np.float32))
    t = refs.shape[1]
    print(f"== neighbours, {args.queries} queries, {args.references} references, {t} trees, K = 10, "
          f"forest trained on {args.train}")
    with tempfile.TemporaryDirectory() as work:
        files = [os.path.join(work, f) for f in ("refs.npy", "queries.npy", "index.npy")]
        np.save(files[0], refs)
        np.save(files[1], queries)
        inputs_mb = (refs.nbytes + queries.nbytes) / 2 ** 20
        for jobs in ("-1",):
            out = subprocess.run([sys.executable, __file__, "--child", files[0], files[1], jobs,
                                  files[2]], check=True, capture_output=True, text=True).stdout
            seconds, peak_mb = (float(v) for v in out.split()[-2:])
            print(f"grove_neighbors, n_jobs={jobs}: {seconds:.2f} s; peak resident memory of the "
                  f"call {peak_mb:.0f} MiB beyond the maps' {inputs_mb:.0f} MiB")
        ours_index = np.load(files[2])
    ours = seconds

    # The peer: the product by blocks of queries, each row's 10 largest by argpartition.
    e_ref, columns = one_hot(refs)
    e_q, _ = one_hot(queries[:args.peer_queries], columns)
    block = args.peer_block
    started = time.perf_counter()
    peak_block = 0
    index = []
    for b0 in range(0, e_q.shape[0], block):
        product = (e_q[b0:b0 + block] @ e_ref.T).toarray()
        peak_block = max(peak_block, product.nbytes)
        top = np.argpartition(-product, 9, axis=1)[:, :10]
        # descending, ties to the lower index, as grove_neighbors orders them
        order = np.lexsort((top, -np.take_along_axis(product, top, 1)), axis=1)
        index.append(np.take_along_axis(top, order, 1) + 1)
    peer_part = time.perf_counter() - started
    peer = peer_part * args.queries / e_q.shape[0]
    peer_index = np.concatenate(index)
    # argpartition keeps any of tied tenth places, so only the proximities must agree
    agree = np.mean(np.all(peer_index[:, :5] == ours_index[:len(peer_index), :5], axis=1))
    print(f"blocked scipy product + argpartition (one core, blocks of {block}): "
          f"{peer_part:.2f} s for {e_q.shape[0]} queries, estimated {peer:.0f} s for all "
          f"{args.queries}; dense block {peak_block / 2 ** 20:.0f} MiB "
          f"(first 5 neighbours equal for {agree:.0%} of the rows)")
    print(f"grove_neighbors: {peer / ours:.1f}x the peer's estimate")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dense", type=int, default=20000)
    parser.add_argument("--r-size", type=int, default=5000)
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--references", type=int, default=1_000_000)
    parser.add_argument("--train", type=int, default=100_000)
    parser.add_argument("--peer-queries", type=int, default=200)
    parser.add_argument("--peer-block", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip", default="")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        neighbors_child(args)
        return
    skip = set(args.skip.split(",")) - {""}
    for name, part in (("dense", dense), ("r", r_peer), ("neighbors", neighbors)):
        if name not in skip:
            part(args)


if __name__ == "__main__":
    main()
