#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Small calls from Python, one thread: Forest.apply(X, n_jobs=1) on C-ordered float32 rows
of 1 and 16 samples, beside XGBoost's pred_leaf (its DMatrix made beforehand) and
scikit-learn's apply, for

- XGBoost: XGBClassifier(n_estimators=100, max_depth=6) on F1's training data (20,000 x 32);
- RF20: a RandomForestClassifier of 100 trees of depth at most 20 on the same data.

    python bench/python/bench_small_calls.py [--levels avx512,avx2] [--toolbox build/toolbox]

Each vector level runs in a process of its own (TOOLBOX_SIMD is read when the package
loads). A figure is the best, over 7 rounds, of the mean time of a call in a loop of
calls; the CPU is named on the first line. The one-sample call through the XGBoost model is
also taken apart: the binding's call on inputs made beforehand, the same with no tree, and
the Python layer (the rest). With --toolbox, the Octave small calls of
bench/forest/octave_small_calls.py follow, in the same run.

Run it on one core (taskset -c N): the calls are all one thread."""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(BENCH, "peers"))

from workloads import cpu_name  # noqa: E402


def per_call(function, calls=3000, rounds=7):
    best = np.inf
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(calls):
            function()
        best = min(best, (time.perf_counter() - started) / calls)
    return best * 1e6



def models():
    import xgboost
    from sklearn.datasets import make_classification
    from sklearn.ensemble import RandomForestClassifier

    x, y = make_classification(n_samples=20000, n_features=32, n_informative=16, random_state=0)
    boosted = xgboost.XGBClassifier(n_estimators=100, max_depth=6, tree_method="hist",
                                    random_state=0, n_jobs=1).fit(x, y)
    forest = RandomForestClassifier(n_estimators=100, max_depth=20, random_state=0,
                                    n_jobs=-1).fit(x, y)
    forest.set_params(n_jobs=1)
    queries, _ = make_classification(n_samples=64, n_features=32, n_informative=16,
                                     random_state=1)
    return boosted, forest, np.ascontiguousarray(queries, dtype=np.float32)


def models_cached():
    cache = os.environ.get("SMALL_CALLS_MODELS")
    if not cache:
        return models()
    import pickle
    if not os.path.exists(cache):
        with open(cache, "wb") as f:
            pickle.dump(models(), f)
    with open(cache, "rb") as f:
        return pickle.load(f)


def one_level():
    import xgboost

    import sparsetoolbox as st

    boosted, forest, queries = models_cached()
    booster = boosted.get_booster()
    booster.set_param({"nthread": 1})
    ours_boosted = st.Forest.from_model(booster)
    ours_forest = st.Forest.from_model(forest)
    level = os.environ.get("TOOLBOX_SIMD") or "default (avx512)"
    for n in (1, 16):
        X = queries[:n]
        dm = xgboost.DMatrix(X, nthread=1)
        ours = per_call(lambda: ours_boosted.apply(X, n_jobs=1))
        theirs = per_call(lambda: booster.predict(dm, pred_leaf=True))
        print(f"[{level}] XGBoost depth 6, {n:2d} sample(s): sparsetoolbox {ours:6.1f} us, "
              f"pred_leaf {theirs:6.1f} us, ratio {ours / theirs:.2f}", flush=True)
        ours_rf = per_call(lambda: ours_forest.apply(X, n_jobs=1))
        sk = per_call(lambda: forest.apply(X), calls=300)
        print(f"[{level}] RF depth 20,  {n:2d} sample(s): sparsetoolbox {ours_rf:6.1f} us, "
              f"scikit-learn apply {sk:6.1f} us; against pred_leaf at depth 6: "
              f"{ours_rf / theirs:.2f}", flush=True)
        if n == 1:
            from sparsetoolbox import _binding
            cell = ours_boosted.cell()
            bare = per_call(lambda: _binding.call("axisgrove_leafmap", 1, [X.T, 100, cell], 1))
            no_tree = per_call(lambda: _binding.call("axisgrove_leafmap", 1, [X.T, 0, cell], 1))
            print(f"[{level}]   of the one-sample XGBoost call: the binding's call "
                  f"{bare:.1f} us, of which {no_tree:.1f} us with no tree; the Python layer "
                  f"{ours - bare:.1f} us", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--levels", default="avx512,avx2")
    parser.add_argument("--toolbox", help="the built modules: also time the Octave calls")
    parser.add_argument("--one-level", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one_level:
        one_level()
        return
    print(f"CPU: {cpu_name()}; one thread", flush=True)
    for level in args.levels.split(","):
        env = dict(os.environ)
        env.pop("TOOLBOX_SIMD", None)
        if level != "avx512":
            env["TOOLBOX_SIMD"] = level
        subprocess.run([sys.executable, os.path.abspath(__file__), "--one-level"], env=env,
                       check=True)
    if args.toolbox:
        subprocess.run([sys.executable, os.path.join(BENCH, "forest", "octave_small_calls.py"),
                        "--toolbox", args.toolbox, "--levels", args.levels], check=True)


if __name__ == "__main__":
    main()
