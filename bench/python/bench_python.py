#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The package against its peers, from Python, in one run (no Octave), on the workloads
of bench/peers/workloads.py:

    python bench/python/bench_python.py [--samples 100000]

- forest: Forest.apply against scikit-learn's apply, and against XGBoost's pred_leaf (on
  XGBoost's own forest of F1's data), on one core and on all cores (F1);
- coders: coefsolve (SparseCoder's call) on S1 against the expert's batched L-BFGS at the
  module's mean energy and against scikit-learn's sparse_encode (lasso_lars, another
  objective: its time only), one thread each;
- overhead: a Python call against the binding's call on prepared inputs (leafmap of F1),
  and the time of a one-sample call;
- Ctrl-C: from SIGINT to KeyboardInterrupt in a long coefsolve call (at most 0.25 s).
Figures are medians of repeated runs, printed one per line."""

import argparse
import os
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "peers"))
import workloads  # noqa: E402


def median_time(function, repeat=5):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return float(np.median(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=100_000)
    args = parser.parse_args()

    import xgboost
    from threadpoolctl import threadpool_limits

    import sparsetoolbox as st
    from sparsetoolbox import _binding

    model, X, training = workloads.f1_model(args.samples)
    forest = st.Forest.from_model(model)
    cpus = _binding.cpus_available()
    booster = workloads.f1_booster(training, cpus)
    xforest = st.Forest.from_model(booster)
    dm = xgboost.DMatrix(X, nthread=cpus)
    print(f"F1: 100 trees, {sum(len(t) for t in forest.trees) / 100:.0f} nodes a tree, over "
          f"{args.samples} x 32; {cpus} CPUs", flush=True)
    for jobs in (1, -1):
        threads = 1 if jobs == 1 else cpus
        ours = median_time(lambda: forest.apply(X, n_jobs=jobs))
        model.set_params(n_jobs=jobs)
        theirs = median_time(lambda: model.apply(X))
        print(f"F1 apply, n_jobs={jobs}: sparsetoolbox {ours:.4f} s, scikit-learn "
              f"{theirs:.4f} s, ratio {theirs / ours:.2f}", flush=True)
        xours = median_time(lambda: xforest.apply(X, n_jobs=jobs))
        booster.set_param({"nthread": threads})
        xtheirs = median_time(lambda: booster.predict(dm, pred_leaf=True))
        print(f"F1 pred_leaf, n_jobs={jobs}: sparsetoolbox {xours:.4f} s, XGBoost "
              f"{xtheirs:.4f} s, ratio {xtheirs / xours:.2f}", flush=True)
    model.set_params(n_jobs=1)

    # overhead: the whole Python call against the binding's call on prepared inputs,
    # measured in turns so that the machine's drift falls on both alike
    cell = forest.cell()
    host = X.T
    full, bare = [], []
    for _ in range(9):
        bare.append(median_time(lambda: _binding.call("axisgrove_leafmap", 1,
                                                      [host, forest.n_trees, cell], 1), 1))
        full.append(median_time(lambda: forest.leafmap(X, n_jobs=1), 1))
    full, bare = float(np.median(full)), float(np.median(bare))
    print(f"overhead on an F1 call: {100 * (full - bare) / bare:.2f} % ({full:.4f} s against "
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

    with threadpool_limits(1):
        coders(st)
    print(f"Ctrl-C latency: at most {interrupt_latency():.3f} s over 5 calls")


def coders(st):
    """S1 through SparseCoder against the batched L-BFGS at the module's mean energy (the
    least iteration cap that reaches it) and against sparse_encode, one thread each."""
    from sklearn.decomposition import sparse_encode

    basis, signals, lam, beta, sigma = workloads.s1_workload()
    choice = 0
    coder = st.SparseCoder(basis.T, penalty="log", lam=lam, beta=beta, sigma=sigma, tol=0.01,
                           epsilon=workloads.COEF_EPSILON, n_jobs=1).fit(signals.T)
    ours = median_time(lambda: coder.transform(signals.T), 5)
    codes = coder.transform(signals.T).T
    target = workloads.coef_energies(codes, basis, signals, lam, beta, sigma, choice).mean()

    def mean_energy(c):
        return workloads.coef_energies(c, basis, signals, lam, beta, sigma, choice).mean()

    def lbfgs(cap):
        return workloads.coef_lbfgs(basis, signals, lam, beta, sigma, choice, cap)

    cap = workloads.iterations_to_reach(lbfgs, mean_energy, target)
    if cap is None:
        print(f"S1 coding: sparsetoolbox {ours:.4f} s (mean energy {target:.6g}); batched "
              "L-BFGS-B did not reach it", flush=True)
    else:
        theirs = median_time(lambda: lbfgs(cap), 5)
        print(f"S1 coding at equal energy: sparsetoolbox {ours:.4f} s (mean energy "
              f"{target:.6g}), batched L-BFGS-B {theirs:.4f} s ({cap} iterations, mean energy "
              f"{mean_energy(lbfgs(cap)):.6g}), ratio {theirs / ours:.2f}", flush=True)
    lars = median_time(lambda: sparse_encode(signals.T, basis.T, algorithm="lasso_lars",
                                             alpha=0.05, n_jobs=1), 3)
    print(f"S1 coding: sparse_encode(lasso_lars, alpha 0.05, an L1 objective) {lars:.4f} s, "
          f"{lars / ours:.2f} times sparsetoolbox's", flush=True)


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
