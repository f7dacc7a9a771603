#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""What the guard nodes of forest/import_forest.py cost the lookup.

    /usr/bin/python3 bench/forest/bench_guards.py [--workdir DIR [--reuse]] [TOOLBOX_DIR]

Trains the F1 forest of bench/peers/compare_peers.py (scikit-learn RandomForestClassifier,
100 trees, 32 features, 20,000 training samples) and converts it three ways: by default
(a guard as the right child of each split that sends NaN left), with --assume-no-missing
(no guards), and with the guard in front of the split instead (same feature against +Inf
at the model's node number, the split appended), the layout that makes every finite sample
pass the extra node. For 100,000 queries it prints the nodes, the internal nodes a query
passes per tree, and the median time of axisgrove_leafmap in octave-cli (5 runs after a
warm-up, single-threaded), after checking that all three give the model's apply() + 1.

Only scikit-learn >= 1.3 routes NaN per node: with an older one there are no guards and the
three forests are the same. --workdir keeps the queries and forests in DIR; --reuse times
those instead of training, so that one system (say, a newer scikit-learn) writes them and
another build times them. TOOLBOX_DIR defaults to build/toolbox; OCTAVE_CLI may name
octave-cli.
"""

import argparse

import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import loadmat, savemat

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "forest"))

import import_forest  # noqa: E402


def guard_in_front(guarded, count):
    """The same forest with each guard moved in front of its split: node k tests +Inf and
    sends finite values to the split, now in the guard's slot, and NaN to the NaN child."""
    nodes = guarded.copy()
    internal = np.flatnonzero(nodes[0, :count] != 1)
    for k in internal[nodes[4, internal] > count]:
        slot = int(nodes[4, k]) - 1
        nan_child, right = nodes[3, k], nodes[3, slot]
        nodes[:, slot] = (0, nodes[1, k], nodes[2, k], nan_child, right)
        nodes[:, k] = (0, nodes[1, k], np.inf, slot + 1, nan_child)
    return nodes


def internal_passed(trees, queries):
    """Mean number of internal nodes a query passes per tree, walked by the axis_node rule."""
    total = 0
    for nodes in trees:
        at = np.zeros(len(queries), dtype=np.int64)
        while True:
            walking = np.flatnonzero(nodes[0, at] != 1)
            if not len(walking):
                break
            total += len(walking)
            k = at[walking]
            v = queries[walking, nodes[1, k].astype(np.int64)]
            at[walking] = np.where(nodes[2, k] > v, nodes[3, k], nodes[4, k]).astype(np.int64) - 1
    return total / (len(trees) * len(queries))


VARIANTS = ["guards (default)", "no guards (--assume-no-missing)", "guard in front of the split"]


def write_forests(work):
    """Trains the forest and writes the queries, the model's leaves and the three forests."""
    import sklearn
    from sklearn.datasets import make_classification
    from sklearn.ensemble import RandomForestClassifier

    x, y = make_classification(n_samples=20000, n_features=32, n_informative=16, random_state=0)
    model = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=1).fit(x, y)
    queries, _ = make_classification(n_samples=100000, n_features=32, n_informative=16,
                                     random_state=1)
    queries = queries.astype(np.float32)
    counts = [est.tree_.node_count for est in model.estimators_]
    nan_left = sum(int(np.sum(getattr(est.tree_, "missing_go_to_left", 0) *
                              (est.tree_.children_left >= 0))) for est in model.estimators_)

    guarded = import_forest.axis_trees(model)
    compact = import_forest.axis_trees(model, assume_no_missing=True)
    forests = [guarded.trees, compact.trees,
               [guard_in_front(t, c) for t, c in zip(guarded.trees, counts)]]
    note = (f"scikit-learn {sklearn.__version__}: {len(counts)} trees, {sum(counts)} model "
            f"nodes, {nan_left} splits send NaN left, {guarded.guards} of them NaN can reach "
            f"(guarded)")
    savemat(os.path.join(work, "queries.mat"),
            {"data": queries.T.copy(), "expected": (model.apply(queries) + 1).astype(np.uint32),
             "note": note})
    for i, trees in enumerate(forests):
        import_forest.write_mat(os.path.join(work, f"forest{i}.mat"), trees, "")


def time_forests(work, toolbox):
    """Median lookup time of each forest in octave-cli, after checking its leaves."""
    data_file = os.path.join(work, "queries.mat")
    script = [f"addpath ('{toolbox}'); e = load ('{data_file}'); times = [];"]
    for i in range(len(VARIANTS)):
        forest_file = os.path.join(work, f"forest{i}.mat")
        script.append(f"""
              f = load ('{forest_file}');
              got = axisgrove_leafmap (e.data, numel (f.forest), f.forest);
              if (! isequal (got, e.expected)) error ('variant {i}: not the model''s leaves'); end
              t = zeros (1, 5);
              for r = 1:5 tic; got = axisgrove_leafmap (e.data, numel (f.forest), f.forest); t(r) = toc; end
              times(end + 1) = median (t);""")
    script.append(f"save ('-v7', '{os.path.join(work, 'times.mat')}', 'times');")
    subprocess.run([os.environ.get("OCTAVE_CLI", "octave-cli"), "--no-gui", "--norc",
                    "--eval", "\n".join(script)], check=True)
    return loadmat(os.path.join(work, "times.mat"))["times"].ravel()


def report(work, times):
    written = loadmat(os.path.join(work, "queries.mat"))
    queries = written["data"].T
    print(str(written["note"][0]))
    print(f"{'forest':34} {'nodes':>8} {'passed/tree':>12} {'lookup':>9}")
    for i, (name, seconds) in enumerate(zip(VARIANTS, times)):
        trees = [np.asarray(t) for t in loadmat(os.path.join(work, f"forest{i}.mat"))["forest"][0]]
        print(f"{name:34} {sum(t.shape[1] for t in trees):8d} "
              f"{internal_passed(trees, queries):12.3f} {seconds:8.3f}s")


def main():
    parser = argparse.ArgumentParser(description="Times guarded against compact forests.")
    parser.add_argument("toolbox", nargs="?", default=os.path.join(ROOT, "build", "toolbox"))
    parser.add_argument("--workdir", help="keep the queries and forests here")
    parser.add_argument("--reuse", action="store_true",
                        help="time the forests already in --workdir instead of training")
    args = parser.parse_args()
    toolbox = os.path.abspath(args.toolbox)
    with tempfile.TemporaryDirectory() as scratch:
        work = args.workdir or scratch
        os.makedirs(work, exist_ok=True)
        if not args.reuse:
            write_forests(work)
        report(work, time_forests(work, toolbox))


if __name__ == "__main__":
    main()
