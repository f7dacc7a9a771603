#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The package against its peers, from Python, in one run (no Octave):

    python bench/python/bench_python.py [--trees 100] [--depth 20] [--samples 100000]

- forest: Forest.apply against scikit-learn's apply and XGBoost's pred_leaf, on one core
  and on all cores (F1: 100 trees of depth 20 over 100,000 x 32);
- coders: SparseCoder (coefsolve, log penalty) against scikit-learn's sparse_encode
  (lasso_lars) on S1 (256 x 512 basis, 200 signals);
- overhead: a Python call against the module's time on the same call (leafmap of F1),
  and the time of a one-sample call;
- Ctrl-C: from SIGINT to KeyboardInterrupt in a long coefsolve call (at most 0.25 s).
Figures are medians of repeated runs, printed one per line."""

import argparse
import signal
import subprocess
import sys
import time

import numpy as np


def median_time(function, repeat=5):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return float(np.median(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--depth", type=int, default=20)
    parser.add_argument("--samples", type=int, default=100_000)
    args = parser.parse_args()

    import xgboost
    from sklearn.decomposition import sparse_encode
    from sklearn.ensemble import RandomForestRegressor

    import sparsetoolbox as st
    from sparsetoolbox import _binding

    rng = np.random.default_rng(1)
    X = rng.standard_normal((args.samples, 32)).astype(np.float32)
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + rng.standard_normal(len(X)) * 0.1
    model = RandomForestRegressor(args.trees, max_depth=args.depth, n_jobs=-1,
                                  random_state=0).fit(X, y)
    forest = st.Forest.from_model(model)
    booster = xgboost.XGBRegressor(n_estimators=args.trees, max_depth=min(args.depth, 12),
                                   tree_method="hist", n_jobs=-1).fit(X, y)
    xforest = st.Forest.from_model(booster)
    dm = xgboost.DMatrix(X)
    cpus = _binding.cpus_available()
    print(f"F: {args.trees} trees of depth {args.depth} over {args.samples} x 32, {cpus} CPUs",
          flush=True)
    for jobs in (1, -1):
        ours = median_time(lambda: forest.apply(X, n_jobs=jobs))
        model.set_params(n_jobs=jobs)
        theirs = median_time(lambda: model.apply(X))
        print(f"forest apply, n_jobs={jobs}: sparsetoolbox {ours:.4f} s, scikit-learn "
              f"{theirs:.4f} s, ratio {theirs / ours:.2f}", flush=True)
        xours = median_time(lambda: xforest.apply(X, n_jobs=jobs))
        booster.get_booster().set_param({"nthread": 1 if jobs == 1 else cpus})
        xtheirs = median_time(lambda: booster.get_booster().predict(dm, pred_leaf=True))
        print(f"xgboost pred_leaf, n_jobs={jobs}: sparsetoolbox {xours:.4f} s, XGBoost "
              f"{xtheirs:.4f} s, ratio {xtheirs / xours:.2f}", flush=True)

    # overhead: the whole Python call against the binding's call on prepared inputs,
    # measured in turns so that the machine's drift falls on both alike
    cell = forest.cell()
    host = X.T
    full, bare = [], []
    for _ in range(9):
        bare.append(median_time(lambda: _binding.call("axisgrove_leafmap", 1,
                                                      [host, forest.n_trees, cell]), 1))
        full.append(median_time(lambda: forest.leafmap(X), 1))
    full, bare = float(np.median(full)), float(np.median(bare))
    print(f"overhead on an F call: {100 * (full - bare) / bare:.2f} % ({full:.4f} s against "
          f"{bare:.4f} s)", flush=True)
    one = X[:1]

    def per_call(function, calls=2000):
        best = np.inf
        for _ in range(5):
            started = time.perf_counter()
            for _ in range(calls):
                function()
            best = min(best, (time.perf_counter() - started) / calls)
        return best * 1e6

    whole = per_call(lambda: forest.leafmap(one, n_jobs=1))
    binding = per_call(lambda: _binding.call("axisgrove_leafmap", 1,
                                             [one.T, forest.n_trees, cell], 1))
    module_threads = per_call(_binding.cpus_available)
    print(f"one-sample call: {whole:.1f} us; the binding's call {binding:.1f} us, of which the "
          f"module's own reading of the CPUs it may use {module_threads:.1f} us; the Python "
          f"layer {whole - binding:.1f} us", flush=True)

    basis = rng.standard_normal((512, 256))
    basis /= np.sqrt((basis ** 2).sum(axis=1))[:, None]
    signals = rng.standard_normal((200, 256))
    coder = st.SparseCoder(basis, lam=50.0, beta=2.2, sigma=0.316, tol=0.01).fit(signals)
    ours = median_time(lambda: coder.transform(signals), 3)
    theirs = median_time(lambda: sparse_encode(signals, basis, algorithm="lasso_lars",
                                               alpha=0.05, n_jobs=-1), 3)
    print(f"S1 coding: sparsetoolbox coefsolve {ours:.4f} s, sparse_encode(lasso_lars) "
          f"{theirs:.4f} s", flush=True)
    print(f"Ctrl-C latency: at most {interrupt_latency():.3f} s over 5 calls")


INTERRUPTED = """
import sys, time, numpy as np, sparsetoolbox as st
rng = np.random.default_rng(7)
basis, signals = rng.standard_normal((256, 512)), rng.standard_normal((200000, 512))
print("ready", flush=True)
try:
    st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def interrupt_latency(rounds=5):
    latencies = []
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                                 text=True)
        child.stdout.readline()
        time.sleep(0.5)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        answer = child.stdout.readline().strip()
        latencies.append(time.perf_counter() - sent)
        child.wait()
        assert answer == "interrupted", answer
    return max(latencies)


if __name__ == "__main__":
    main()
