#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Times the modules, called from Octave, against the libraries a user would otherwise
reach for, on four fixed workloads, and checks that the modules' results are exactly the
ones their definitions give.

    /usr/bin/python3 bench/peers/compare_peers.py [--toolbox build/toolbox] [--runs 5]

Needs Debian's python3-sklearn, python3-scipy and python3-xgboost (scripts/setup.sh
installs them; `scripts/setup.sh bench` adds OpenBLAS and threadpoolctl, so that numpy,
SciPy and Octave run on a tuned BLAS) and a built toolbox. The BLAS of numpy, with its
thread count, and Octave's are printed. The first table is single-threaded: the peers with
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 and n_jobs=1, the modules with TOOLBOX_THREADS=1.
The second (skipped with --skip-multicore) uses every core: the modules at 1, 2, 4, 8 and
all threads, on larger batches of C1 and S1 (C1x20: 20,000 columns, S1x10: 2,000), beside
the host floor of the forests (creating their output array alone, in Octave), and the
peers with n_jobs=-1 or nthread = all. Each time is the median of --runs runs after one
warm-up run, peers and modules in the same session of this script.

OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where the machine sets them for older OpenBLAS
builds, slow a current numpy: both are dropped for this script alone, and the kernel that
numpy's OpenBLAS then runs is printed.

Workloads:
  F1  axis forest: RandomForestClassifier(n_estimators=100, random_state=0) trained on
      make_classification(20000, 32 features, 16 informative, random_state=0); 100,000
      queries from random_state=1, as singles. Peer: RandomForestClassifier.apply.
  F2  projection forest: D = 32, 50 complete trees of depth 10, weights N(0,1) with 75%
      set to zero (511 splits breadth-first, 512 leaves), thresholds the in-order projection of a training sample that reaches
      the node; 100,000 N(0,1) queries. Peer: numpy gather + einsum, level by level.
  C1  coordinate descent: 64x256 Gaussian dictionary, unit-norm columns, 1,000 signals
      of 5 atoms plus noise 0.01; l1 0.05, ridge 0.005, 1000 moves at most. Peer:
      ElasticNet on the precomputed Gram matrix with the same objective.
  S1  sparse coding: 256x512 Gaussian, unit-norm columns, 200 signals of 10 atoms plus
      noise 0.1, zero start, log penalty, lambda 100, beta 2.2, sigma 0.316, tolerance
      0.01. Peer: scipy.optimize.minimize(method="CG", maxiter=10) per column with the
      analytic gradient.

--projection-widths times dense projection trees (no zero weight, F2's shape otherwise) at
D = 16, 24, 32, 48, 64, 96 and 128 against F2's numpy descent, the module at the machine's
vector level and at TOOLBOX_SIMD=avx2 in one run, and names the CPU.

--forest-shapes times forests of further shapes alone, single-threaded, the modules at this
processor's vector level and at TOOLBOX_SIMD=avx2 in the same run, beside each call's host
floor (the same output from trees that are a leaf each); --shapes boosted takes only the
boosted models (scikit-learn's gradient boosting of depth 6 and 8, XGBoost's of depth 6 and
8, and of depth 6 over 200 features, against apply or pred_leaf) and the random-trees
embedding of depth 10; --shapes grown only the forests grown to other shapes.

The solver at equal energy (skipped with --skip-coefsolve; --coefsolve-only runs it
alone): S1, S2 (64x128, 1,000 signals, root penalty) and S3 (256x1024, 1,000 signals,
smoothed absolute value), against the expert's peer, one L-BFGS-B over all M*N
coefficients (the energy is a sum over columns) with the gradient as one matrix product,
timed at the least iteration cap whose mean energy reaches the module's; and on S1
against SciPy's CG per column, the naive peer.
"""

import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"
# Read by OpenBLAS when numpy loads it: dropped together, before the import.
DROPPED_BLAS_SETTINGS = [f"{var}={os.environ.pop(var)}" for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
                         if var in os.environ]

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.io
import scipy.optimize

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "forest"))

import import_forest  # noqa: E402
from workloads import (COEF_EPSILON, COEF_WORKLOADS, boosted_shapes, coef_cg_columns,  # noqa: E402
                       coef_energies, coef_lbfgs, coef_workload, cpu_name, dense_projection_forest,
                       f1_booster, f1_model,
                       iterations_to_reach, s1_workload, sparse_signals, unit_columns)

f32 = np.float32


def median_time(run, runs):
    """Median wall time of `runs` calls of run() after one warm-up call; and its result."""
    result = run()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


# ---------------------------------------------------------------- workloads

def f1_workload():
    forest, queries, training = f1_model()
    trees, _ = import_forest.axis_trees(forest)
    return forest, queries, trees, training


def projection(weights, samples):
    """The in-order single-precision projections, one per row of samples (and weights)."""
    y = np.zeros(samples.shape[0], dtype=f32)
    for j in range(samples.shape[1]):
        y = y + weights[:, j] * samples[:, j]
    return y


def f2_workload():
    # Depth 10 counting the leaves: 9 levels of splits, 511 of them, and 512 leaves.
    d, depth, tree_count = 32, 9, 50
    rng = np.random.default_rng(2)
    training = rng.standard_normal((20000, d)).astype(f32)
    internal = 2 ** depth - 1
    nodes_per_tree = 2 ** (depth + 1) - 1
    trees = []
    for _ in range(tree_count):
        weights = rng.standard_normal((internal, d)).astype(f32)
        weights[rng.random((internal, d)) < 0.75] = 0
        thresholds = np.zeros(internal, dtype=f32)
        reach = np.zeros(training.shape[0], dtype=np.int64)  # breadth-first position
        for k in range(internal):
            members = np.flatnonzero(reach == k)
            if members.size:
                pick = members[rng.integers(members.size)]
                thresholds[k] = projection(weights[k:k + 1], training[pick:pick + 1])[0]
                left = thresholds[k] > projection(np.repeat(weights[k:k + 1], members.size, 0),
                                                  training[members])
                reach[members] = np.where(left, 2 * k + 1, 2 * k + 2)
        nodes = np.zeros((d + 5, nodes_per_tree), dtype=f32)
        nodes[0, internal:] = 1
        nodes[1, :internal] = 1
        nodes[2:d + 2, :internal] = weights.T
        nodes[d + 2, :internal] = thresholds
        nodes[d + 3, :internal] = 2 * np.arange(internal) + 2  # 1-based children
        nodes[d + 4, :internal] = 2 * np.arange(internal) + 3
        trees.append(nodes)
    queries = rng.standard_normal((100000, d)).astype(f32)
    return trees, queries, depth


def f2_reference(trees, queries, depth):
    """Leaf numbers by the definition: in-order single sums, threshold > y goes left."""
    d = queries.shape[1]
    leaves = np.zeros((queries.shape[0], len(trees)), dtype=np.uint32)
    for t, nodes in enumerate(trees):
        node = np.zeros(queries.shape[0], dtype=np.int64)
        for _ in range(depth):
            w = nodes[2:d + 2, node].T
            left = nodes[d + 2, node] > projection(w, queries)
            node = np.where(left, nodes[d + 3, node], nodes[d + 4, node]).astype(np.int64) - 1
        leaves[:, t] = node + 1
    return leaves


def f2_peer(trees, queries, depth):
    """What a user writes with numpy: gather the nodes' rows, einsum the projections."""
    d = queries.shape[1]
    leaves = np.empty((queries.shape[0], len(trees)), dtype=np.int64)
    for t, nodes in enumerate(trees):
        weights = np.ascontiguousarray(nodes[2:d + 2].T)
        thresholds, left, right = nodes[d + 2], nodes[d + 3].astype(np.int64) - 1, nodes[d + 4].astype(np.int64) - 1
        node = np.zeros(queries.shape[0], dtype=np.int64)
        for _ in range(depth):
            proj = np.einsum("ij,ij->i", weights[node], queries)
            node = np.where(thresholds[node] > proj, left[node], right[node])
        leaves[:, t] = node + 1
    return leaves


def c1_workload(count=1000):
    rng = np.random.default_rng(3)
    dictionary = unit_columns(rng, 64, 256)
    signals = sparse_signals(rng, dictionary, count, 5, 0.01)
    gram = (dictionary.T @ dictionary).astype(f32)
    rhs = (dictionary.T @ signals).astype(f32)
    return dictionary, signals, gram, rhs, f32(0.05), f32(0.005), 1000


def greedy_reference(rhs, gram, diag, l1, ridge, max_iter):
    """The greedy descent by its definition, all columns side by side, in singles."""
    k, n = rhs.shape
    code = np.zeros((k, n), dtype=f32)
    corr = rhs.copy()
    denom = (ridge * f32(2) + diag)[:, None]
    wide = (diag.astype(np.float64) * 0.5 + np.float64(ridge))[:, None]
    moves = np.zeros(n, dtype=np.int64)
    live = np.arange(n) if max_iter >= 1 else np.arange(0)
    while live.size:
        c, b = corr[:, live], code[:, live]
        with np.errstate(invalid="ignore", divide="ignore"):
            a = np.where(c > l1, (c - l1) / denom, np.where(c < -l1, (c + l1) / denom, f32(0))).astype(f32)
            q = (wide * (a + b).astype(np.float64)).astype(f32)
            change = (np.abs(b) - np.abs(a)) * l1 + (q - c) * (b - a)
        change = np.where(change < 0, f32(1e-20), change)
        scored = np.where(np.isnan(change), -np.inf, change)
        chosen = np.argmax(scored, axis=0)  # the first of equal greatest changes
        best = scored[chosen, np.arange(live.size)]
        moving = best != -np.inf
        cols, o = live[moving], chosen[moving]
        step = a[o, np.flatnonzero(moving)] - code[o, cols]
        update = gram[:, o] * step[None, :]
        update[o, np.arange(o.size)] = 0
        kept = corr[o, cols]
        corr[:, cols] = corr[:, cols] - update
        corr[o, cols] = kept
        code[o, cols] = a[o, np.flatnonzero(moving)]
        moves[cols] += 1
        done = (best[moving].astype(np.float64) < 1e-5) | (moves[cols] >= max_iter)
        live = cols[~done]
    return code


def elastic_objective(codes, gram, rhs, l1, ridge):
    """F of every column, in double: 1/2 x'Gx - y'x + l1 |x|_1 + ridge |x|^2."""
    codes = codes.astype(np.float64)
    return (0.5 * np.einsum("kn,kn->n", codes, gram @ codes) - np.einsum("kn,kn->n", rhs, codes)
            + l1 * np.abs(codes).sum(0) + ridge * (codes ** 2).sum(0))


def c1_peer(dictionary, signals, gram, l1, ridge, max_iter):
    from sklearn.linear_model import ElasticNet

    rows = dictionary.shape[0]
    model = ElasticNet(alpha=(l1 + 2 * ridge) / rows, l1_ratio=l1 / (l1 + 2 * ridge),
                       fit_intercept=False, precompute=gram, max_iter=max_iter)
    model.fit(dictionary, signals)
    return model.coef_.T


def s1_energy(basis, signal, lam, beta, sigma):
    def energy(s):
        r = basis @ s - signal
        u = s / sigma
        return lam / 2 * (r @ r - signal @ signal) + beta * np.log(u * u + 1).sum()

    def gradient(s):
        u = s / sigma
        return lam * (basis.T @ (basis @ s - signal)) + beta / sigma * (2 * u / (u * u + 1))

    return energy, gradient


def s1_peer(basis, signals, lam, beta, sigma):
    out = np.zeros((basis.shape[1], signals.shape[1]))
    for j in range(signals.shape[1]):
        energy, gradient = s1_energy(basis, signals[:, j], lam, beta, sigma)
        out[:, j] = scipy.optimize.minimize(energy, np.zeros(basis.shape[1]), jac=gradient,
                                            method="CG", options={"maxiter": 10}).x
    return out


def c1_sparse_encode(dictionary, signals, l1, ridge, max_iter, algorithm, n_jobs):
    """scikit-learn's sparse_encode on the same objective: the ridge term folded into the
    dictionary as sqrt(2 ridge) I below it (and zeros below the signals), so that the
    lasso of the extended problem is C1's elastic net."""
    from sklearn.decomposition import sparse_encode

    k = dictionary.shape[1]
    extended = np.vstack([dictionary, np.sqrt(2 * ridge) * np.eye(k)])
    targets = np.vstack([signals, np.zeros((k, signals.shape[1]))])
    return sparse_encode(targets.T, extended.T, algorithm=algorithm, alpha=l1, max_iter=max_iter,
                         n_jobs=n_jobs).T


def s1_peer_parallel(basis, signals, lam, beta, sigma, n_jobs):
    """s1_peer over column chunks in joblib's worker processes, one chunk per core."""
    from joblib import Parallel, delayed

    chunks = np.array_split(np.arange(signals.shape[1]), n_jobs)
    parts = Parallel(n_jobs=n_jobs)(delayed(s1_peer)(basis, signals[:, c], lam, beta, sigma) for c in chunks)
    return np.hstack(parts)


def s1_mean_energy(codes, basis, signals, lam, beta, sigma):
    return statistics.mean(s1_energy(basis, signals[:, j], lam, beta, sigma)[0](codes[:, j])
                           for j in range(signals.shape[1]))


# ---------------------------------------------------------------- coefsolve at equal energy

COEF_OCTAVE_RUN = r"""
addpath(getenv("TOOLBOX_DIR"));
w = load(getenv("WORKLOAD"));
runs = str2double(getenv("RUNS"));
printf("  Octave's BLAS: %s\n", version("-blas"));
start = zeros(columns(w.basis), columns(w.signals));
f = @() coefsolve(w.basis, w.signals, start, w.penalty, w.lambda, w.beta, w.sigma, 0.01, 100, 0, 0, w.epsilon);
codes = f();
t = zeros(1, runs);
for r = 1:runs
  tic; codes = f(); t(r) = toc;
end
t = median(t);
save("-v6", getenv("RESULTS"), "t", "codes");
"""


def coef_module(toolbox, basis, signals, lam, beta, sigma, choice, runs):
    """Median time and result of coefsolve on one thread, from Octave."""
    workdir = tempfile.mkdtemp(prefix="toolbox_coef_")
    try:
        workload = os.path.join(workdir, "workload.mat")
        results = os.path.join(workdir, "results.mat")
        scipy.io.savemat(workload, {"basis": basis, "signals": signals, "penalty": float(choice), "lambda": lam,
                                    "beta": beta, "sigma": sigma, "epsilon": COEF_EPSILON})
        script = os.path.join(workdir, "time_coefsolve.m")
        with open(script, "w") as f:
            f.write(COEF_OCTAVE_RUN)
        env = dict(os.environ, TOOLBOX_DIR=toolbox, WORKLOAD=workload, RESULTS=results, RUNS=str(runs),
                   TOOLBOX_THREADS="1")
        subprocess.run(["octave-cli", "--no-gui", "--no-history", "--norc", "--eval", f"source('{script}')"],
                       env=env, check=True)
        out = scipy.io.loadmat(results)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return float(out["t"]), out["codes"]


def coefsolve_at_equal_energy(toolbox, runs):
    """The solver against the expert's batched L-BFGS at the module's mean energy, and
    against SciPy's CG per column (naive, S1 alone: it is slow), one thread each."""
    lam, beta, sigma = 100.0, 2.2, 0.316
    rows = []
    print("\ncoefsolve at equal energy, one thread ...", flush=True)
    for name, l, m, count, atoms, choice in COEF_WORKLOADS:
        basis, signals = coef_workload(name, l, m, count, atoms)
        t_mod, codes = coef_module(toolbox, basis, signals, lam, beta, sigma, choice, runs)
        target = coef_energies(codes, basis, signals, lam, beta, sigma, choice).mean()

        def mean_energy(c):
            return coef_energies(c, basis, signals, lam, beta, sigma, choice).mean()

        label = f"{name}: {l}x{m} basis, {count:,} signals, penalty {choice}"
        cap = iterations_to_reach(lambda k: coef_lbfgs(basis, signals, lam, beta, sigma, choice, k),
                                  mean_energy, target)
        if cap is None:
            rows.append((label, "SciPy L-BFGS-B over all columns (did not reach)", "expert", None, t_mod, target, None))
        else:
            t_peer, peer_codes = median_time(lambda: coef_lbfgs(basis, signals, lam, beta, sigma, choice, cap), runs)
            rows.append((label, f"SciPy L-BFGS-B over all M*N coefficients, {cap} iterations", "expert", t_peer,
                         t_mod, target, mean_energy(peer_codes)))
        if name == "S1":
            t_cg, cg_codes = median_time(lambda: coef_cg_columns(basis, signals, lam, beta, sigma, choice), runs)
            rows.append((label, "SciPy minimize(CG, maxiter=10) per column", "naive", t_cg, t_mod, target,
                         mean_energy(cg_codes)))
        print(f"  {name}: module {t_mod:.3g} s, mean energy {target:.6g}", flush=True)
    print(f"\nmedian of {runs} runs after a warm-up, one thread; the expert peer at the least iteration cap "
          f"that reaches the module's mean energy")
    print("| Workload | Peer | Kind | Peer time | Module time (Octave) | Peer / module | Mean energy: module, peer |")
    print("|---|---|---|---|---|---|---|")
    for label, peer, kind, t_peer, t_mod, e_mod, e_peer in rows:
        ratio = f"{t_peer / t_mod:.2f}x" if t_peer else ""
        peer_time = f"{t_peer:.3g} s" if t_peer else ""
        peer_energy = f"{e_peer:.6g}" if e_peer is not None else ""
        print(f"| {label} | {peer} | {kind} | {peer_time} | {t_mod:.3g} s | {ratio} | {e_mod:.6g}, {peer_energy} |")


# ---------------------------------------------------------------- the modules in Octave

OCTAVE_RUN = r"""
1;
addpath(getenv("TOOLBOX_DIR"));
w = load(getenv("WORKLOAD"));
runs = str2double(getenv("RUNS"));
function [t, out] = timed(f, runs)
  out = f();
  t = zeros(1, runs);
  for r = 1:runs
    tic; out = f(); t(r) = toc;
  end
  if runs > 0
    t = median(t);
  else
    t = NaN;
  end
end
[t_f1, f1] = timed(@() axisgrove_leafmap(w.f1_data, numel(w.f1_forest), w.f1_forest), runs);
[t_f2, f2] = timed(@() skewgrove_leafmap(w.f2_data, numel(w.f2_forest), w.f2_forest), runs);
k = rows(w.c1_gram);
[t_c1, c1] = timed(@() bulkPivotSolveRidge(w.c1_rhs, w.c1_gram, diag(w.c1_gram), k, columns(w.c1_rhs), 0, ...
                                           w.c1_l1, w.c1_max_iter, w.c1_ridge), runs);
[t_s1, s1] = timed(@() coefsolve(w.s1_basis, w.s1_signals, zeros(columns(w.s1_basis), columns(w.s1_signals)), ...
                                 0, w.s1_lambda, w.s1_beta, w.s1_sigma, 0.01), runs);
% The host floor of the forests: their output array created alone, by zeros() and, where
% output_floor.mex was built, by the same mxCreateNumericMatrix call as the modules'.
[t_zeros_f1, ~] = timed(@() zeros(columns(w.f1_data), numel(w.f1_forest), "uint32"), runs);
[t_zeros_f2, ~] = timed(@() zeros(columns(w.f2_data), numel(w.f2_forest), "uint32"), runs);
t_floor_f1 = NaN; t_floor_f2 = NaN;
if exist("output_floor") == 3
  [t_floor_f1, ~] = timed(@() output_floor(columns(w.f1_data), numel(w.f1_forest)), runs);
  [t_floor_f2, ~] = timed(@() output_floor(columns(w.f2_data), numel(w.f2_forest)), runs);
end
save("-v6", getenv("RESULTS"), "t_f1", "f1", "t_f2", "f2", "t_c1", "c1", "t_s1", "s1", ...
     "t_zeros_f1", "t_zeros_f2", "t_floor_f1", "t_floor_f2");
"""

# A module that does what the forest modules do before their work: create the N-by-T
# uint32 output. Its time is the host's floor under every forest call.
OUTPUT_FLOOR_SOURCE = r"""
#include "mex.h"
void mexFunction(int, mxArray* plhs[], int, const mxArray* prhs[])
{
    plhs[0] = mxCreateNumericMatrix(static_cast<mwSize>(mxGetScalar(prhs[0])),
                                    static_cast<mwSize>(mxGetScalar(prhs[1])), mxUINT32_CLASS, mxREAL);
}
"""


def build_output_floor(folder):
    source = os.path.join(folder, "output_floor.cpp")
    with open(source, "w") as f:
        f.write(OUTPUT_FLOOR_SOURCE)
    try:
        subprocess.run(["mkoctfile", "--mex", source, "-o", os.path.join(folder, "output_floor.mex")],
                       check=True, capture_output=True)
        return True
    except (OSError, subprocess.CalledProcessError):
        return False



def run_modules(toolbox, workload, runs, level=None, threads=1):
    env = dict(os.environ, TOOLBOX_DIR=toolbox, WORKLOAD=workload, RUNS=str(runs), TOOLBOX_THREADS=str(threads))
    if level:
        env["TOOLBOX_SIMD"] = level
    with tempfile.NamedTemporaryFile(suffix=".mat", delete=False) as f:
        results = f.name
    env["RESULTS"] = results
    script = os.path.join(os.path.dirname(workload), "time_modules.m")
    with open(script, "w") as f:
        f.write(OCTAVE_RUN)
    subprocess.run(["octave-cli", "--no-gui", "--no-history", "--norc", "--eval",
                    f"addpath('{os.path.dirname(workload)}'); source('{script}')"],
                   env=env, check=True)
    out = scipy.io.loadmat(results)
    os.unlink(results)
    return out



# ---------------------------------------------------------------- forest shapes

def projection_peer(trees, queries, nonzero_only=False):
    """The numpy descent of any projection tree: the samples not yet at a leaf gather their
    nodes' rows, einsum their projections, and pass-through nodes send them left. With
    nonzero_only, as a user of trees with few nonzero weights writes it: each node's nonzero
    weights and their features, padded to the most a node has, are gathered instead."""
    d = queries.shape[1]
    leaves = np.empty((queries.shape[0], len(trees)), dtype=np.int64)
    for t, nodes in enumerate(trees):
        leaf, split = nodes[0] == 1, nodes[1] == 1
        weights = np.ascontiguousarray(nodes[2:d + 2].T)
        if nonzero_only:
            nonzero = weights != 0
            most = max(int(nonzero.sum(axis=1).max()), 1)
            features = np.argsort(~nonzero, axis=1, kind="stable")[:, :most]
            kept = np.ascontiguousarray(np.take_along_axis(weights, features, axis=1))
            project = lambda at, rows: np.einsum("ij,ij->i", kept[at], queries[rows[:, None], features[at]])
        else:
            project = lambda at, rows: np.einsum("ij,ij->i", weights[at], queries[rows])
        thresholds = nodes[d + 2]
        left, right = nodes[d + 3].astype(np.int64) - 1, nodes[d + 4].astype(np.int64) - 1
        node = np.zeros(queries.shape[0], dtype=np.int64)
        active = np.flatnonzero(~leaf[node])
        while active.size:
            at = node[active]
            go = left[at].copy()
            s = split[at]
            if s.any():
                proj = project(at[s], active[s])
                go[s] = np.where(thresholds[at[s]] > proj, left[at[s]], right[at[s]])
            node[active] = go
            active = active[~leaf[go]]
        leaves[:, t] = node + 1
    return leaves


def projection_reference(trees, queries):
    """Leaf numbers by the definition, for any projection tree: in-order single sums."""
    d = queries.shape[1]
    leaves = np.empty((queries.shape[0], len(trees)), dtype=np.uint32)
    for t, nodes in enumerate(trees):
        node = np.zeros(queries.shape[0], dtype=np.int64)
        active = np.flatnonzero(nodes[0, node] != 1)
        while active.size:
            at = node[active]
            left = nodes[1, at] != 1
            s = ~left
            if s.any():
                left[s] = nodes[d + 2, at[s]] > projection(nodes[2:d + 2, at[s]].T, queries[active[s]])
            node[active] = np.where(left, nodes[d + 3, at], nodes[d + 4, at]).astype(np.int64) - 1
            active = active[nodes[0, node[active]] != 1]
        leaves[:, t] = node + 1
    return leaves


def grown_projection_tree(rng, training, d, zero_share, depth_limit, pass_share, skew):
    """A projection tree grown on training samples: each split's threshold at a quantile of
    its members' projections drawn from (skew, 1 - skew), so that with a small skew the
    tree is unbalanced; a share of the nodes pass-through nodes before their split."""
    records = []

    def add(record):
        records.append(record)
        return len(records)  # 1-based

    def grow(members, depth):
        at = add(np.zeros(d + 5, dtype=f32))
        if depth == depth_limit or members.size < 8:
            records[at - 1][0] = 1
            return at
        if rng.random() < pass_share:
            records[at - 1][1] = 0  # pass-through: left_child takes everything
            records[at - 1][d + 3] = grow(members, depth + 1)
            return at
        w = rng.standard_normal(d).astype(f32)
        w[rng.random(d) < zero_share] = 0
        y = projection(np.repeat(w[None, :], members.size, 0), training[members])
        threshold = f32(np.quantile(y, rng.uniform(skew, 1 - skew)))
        below = members[threshold > y]
        rest = members[~(threshold > y)]
        if below.size == 0 or rest.size == 0:
            records[at - 1][0] = 1
            return at
        r = records[at - 1]
        r[1], r[2:d + 2], r[d + 2] = 1, w, threshold
        r[d + 3] = grow(below, depth + 1)
        r[d + 4] = grow(rest, depth + 1)
        return at

    grow(np.arange(training.shape[0]), 0)
    return np.ascontiguousarray(np.array(records, dtype=f32).T)


def boosted_shape_workloads():
    """The boosted and embedding shapes of workloads.boosted_shapes, as forest_shape_workloads
    gives its own; the expected leaves from the peer's result. Gradient boosting's trees are
    converted one by one, in estimators_'s row-major order."""
    shapes = []
    for name, model, peer, call, expected, queries in boosted_shapes():
        if hasattr(model, "estimators_") and hasattr(model.estimators_, "ravel"):
            trees = [import_forest.sklearn_tree_nodes(e.tree_)[0] for e in model.estimators_.ravel()]
        else:
            trees, _ = import_forest.axis_trees(model)
        leaves = [int(np.sum(t[0] == 1)) for t in trees]
        label = (f"{name}: {len(trees)} trees of {np.mean([t.shape[1] for t in trees]):,.0f} nodes "
                 f"({np.mean(leaves):,.0f} leaves), {queries.shape[1]} features, {queries.shape[0]:,} samples")
        shapes.append((label, "axis", peer, call, np.ascontiguousarray(queries.T), trees, expected))
    return shapes


def forest_shape_workloads():
    """(name, kind, peer label, peer call, data as D-by-N singles, forest, expected leaves:
    for an axis forest None, or the leaves from the peer's result)."""
    from sklearn.datasets import make_classification, make_regression
    from sklearn.ensemble import (ExtraTreesClassifier, ExtraTreesRegressor, RandomForestClassifier,
                                  RandomForestRegressor)

    shapes = []

    def axis_shape(name, model, training, queries):
        model.fit(*training)
        model.set_params(n_jobs=1)
        queries = queries.astype(f32)
        trees, _ = import_forest.axis_trees(model)
        sizes = [t.shape[1] for t in trees]
        paths = np.mean([est.decision_path(queries[:2000]).sum(axis=1).mean() - 1 for est in model.estimators_])
        label = (f"{name}: {len(trees)} trees of {np.mean(sizes):,.0f} nodes, {paths:.1f} splits a path, "
                 f"{queries.shape[1]} features, {queries.shape[0]:,} samples")
        shapes.append((label, "axis", "sklearn apply, n_jobs=1", lambda: model.apply(queries),
                       np.ascontiguousarray(queries.T), trees, None))

    wide, wide_y = make_classification(n_samples=50000, n_features=100, n_informative=30, random_state=3)
    wide_queries, _ = make_classification(n_samples=200000, n_features=100, n_informative=30, random_state=4)
    axis_shape("extra-trees, wide", ExtraTreesClassifier(n_estimators=20, random_state=0, n_jobs=4),
               (wide, wide_y), wide_queries)
    axis_shape("random forest, wide", RandomForestClassifier(n_estimators=20, random_state=0, n_jobs=4),
               (wide, wide_y), wide_queries)
    big, big_y = make_classification(n_samples=200000, n_features=32, n_informative=16, random_state=5)
    queries32, _ = make_classification(n_samples=100000, n_features=32, n_informative=16, random_state=6)
    axis_shape("few trees", RandomForestClassifier(n_estimators=4, random_state=0, n_jobs=4),
               (big, big_y), queries32)
    small, small_y = make_classification(n_samples=20000, n_features=32, n_informative=16, random_state=7)
    axis_shape("many small trees", RandomForestClassifier(n_estimators=500, max_depth=6, random_state=0, n_jobs=4),
               (small, small_y), queries32)
    # Regression trees grown out to a sample a leaf: as many leaves as distinct samples.
    large, large_y = make_regression(n_samples=120000, n_features=32, n_informative=16, noise=1.0, random_state=9)
    axis_shape("few large trees", RandomForestRegressor(n_estimators=4, max_features="sqrt", bootstrap=False,
                                                        random_state=0, n_jobs=4),
               (large, large_y), queries32)
    deep, deep_y = make_regression(n_samples=200000, n_features=100, n_informative=30, noise=1.0, random_state=10)
    deep_queries, _ = make_regression(n_samples=200000, n_features=100, n_informative=30, random_state=11)
    axis_shape("random forest, wide and deep",
               RandomForestRegressor(n_estimators=20, max_features="sqrt", random_state=0, n_jobs=4),
               (deep, deep_y), deep_queries)
    axis_shape("extra-trees, wide and deep",
               ExtraTreesRegressor(n_estimators=20, max_features="sqrt", random_state=0, n_jobs=4),
               (deep, deep_y), deep_queries)

    rng = np.random.default_rng(8)

    def projection_shape(label, trees, queries, peer=projection_peer, peer_label="numpy gather + einsum descent"):
        queries = queries.astype(f32)
        shapes.append((label, "projection", peer_label,
                       lambda: peer(trees, queries), np.ascontiguousarray(queries.T), trees,
                       lambda: projection_reference(trees, queries)))

    d = 128
    training = rng.standard_normal((20000, d)).astype(f32)
    trees = [grown_projection_tree(rng, training, d, 0.0, 8, 0.0, 0.5 - 1e-6) for _ in range(20)]
    projection_shape("projection D = 128: 20 trees, 8 dense splits a path, 100,000 samples", trees,
                     rng.standard_normal((100000, d)))
    d = 32
    training = rng.standard_normal((20000, d)).astype(f32)
    trees = [grown_projection_tree(rng, training, d, 0.5, 30, 0.3, 0.1) for _ in range(30)]
    sizes = [t.shape[1] for t in trees]
    queries = rng.standard_normal((100000, d)).astype(f32)
    projection_shape(f"projection unbalanced, 30% pass-through: 30 trees of {np.mean(sizes):,.0f} nodes, "
                     f"D = 32, 100,000 samples", trees, queries)
    # Sparse projections, as forests grown on sparse random projections have: about 3 of
    # the 100 weights of a split nonzero.
    d = 100
    training = rng.standard_normal((20000, d)).astype(f32)
    trees = [grown_projection_tree(rng, training, d, 0.97, 16, 0.0, 0.5 - 1e-6) for _ in range(30)]
    sizes = [t.shape[1] for t in trees]
    projection_shape(f"projection sparse, 3% of the weights nonzero: 30 trees of {np.mean(sizes):,.0f} nodes, "
                     f"D = 100, 100,000 samples", trees, rng.standard_normal((100000, d)),
                     lambda trees, queries: projection_peer(trees, queries, nonzero_only=True),
                     "numpy gather of the nonzero weights + einsum descent")
    return shapes


SHAPES_RUN = r"""
1;
addpath(getenv("TOOLBOX_DIR"));
w = load(getenv("WORKLOAD"));
runs = str2double(getenv("RUNS"));
count = w.count;
times = zeros(1, count);
floors = zeros(1, count);
leaves = cell(1, count);
for k = 1:count
  x = w.(sprintf("data%d", k)); f = w.(sprintf("forest%d", k));
  if strcmp(w.kinds{k}, "axis")
    call = @() axisgrove_leafmap(x, numel(f), f);
    % The host's own part: the same output from trees that are a leaf each.
    leaf = repmat({single([1 0 0 0 0])}, 1, numel(f));
    floor_call = @() axisgrove_leafmap(x, numel(f), leaf);
  else
    call = @() skewgrove_leafmap(x, numel(f), f);
    floor_call = [];
  end
  out = call();
  t = zeros(1, runs);
  for r = 1:runs
    tic; out = call(); t(r) = toc;
  end
  times(k) = median(t);
  leaves{k} = out;
  if ! isempty(floor_call)
    o = floor_call();
    for r = 1:runs
      tic; o = floor_call(); t(r) = toc;
    end
    floors(k) = median(t);
  end
end
save("-v6", getenv("RESULTS"), "times", "floors", "leaves");
"""


def forest_shapes(args, runs):
    """The forest shapes table alone: every shape's peer and module, single-threaded, the
    modules at this processor's vector level and at TOOLBOX_SIMD=avx2."""
    print("generating the forest shapes ...", flush=True)
    shapes = boosted_shape_workloads() if args.shapes in ("boosted", "all") else []
    if args.shapes in ("grown", "all"):
        shapes += forest_shape_workloads()
    workdir = tempfile.mkdtemp(prefix="toolbox_shapes_")
    workload = os.path.join(workdir, "shapes.mat")
    contents = {"count": float(len(shapes)), "kinds": np.array([[k] for _, k, *_ in shapes], dtype=object).T}
    for k, (_, _, _, _, data, trees, _) in enumerate(shapes, 1):
        c = np.empty((1, len(trees)), dtype=object)
        for t, nodes in enumerate(trees):
            c[0, t] = nodes
        contents[f"data{k}"] = data
        contents[f"forest{k}"] = c
    scipy.io.savemat(workload, contents)
    print("running the peers ...", flush=True)
    peer_times, peer_leaves = [], []
    for label, _, _, call, *_ in shapes:
        t, leaves = median_time(call, runs)
        peer_times.append(t)
        peer_leaves.append(leaves)
        print(f"  {t:.3g} s  {label}", flush=True)
    script = os.path.join(workdir, "time_shapes.m")
    with open(script, "w") as f:
        f.write(SHAPES_RUN)

    def run_toolbox(toolbox, level=None):
        print(f"running the modules of {toolbox} in octave-cli{' at ' + level if level else ''} ...", flush=True)
        env = dict(os.environ, TOOLBOX_DIR=toolbox, WORKLOAD=workload, RUNS=str(runs), TOOLBOX_THREADS="1")
        if level:
            env["TOOLBOX_SIMD"] = level
        with tempfile.NamedTemporaryFile(suffix=".mat", delete=False) as f:
            env["RESULTS"] = f.name
        try:
            subprocess.run(["octave-cli", "--no-gui", "--no-history", "--norc", "--eval", f"source('{script}')"],
                           env=env, check=True)
            return scipy.io.loadmat(env["RESULTS"])
        finally:
            os.unlink(env["RESULTS"])

    try:
        out = run_toolbox(args.toolbox)
        avx2 = run_toolbox(args.toolbox, "avx2")
        before = run_toolbox(args.before) if args.before else None
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    failures = 0
    print()
    print(f"{cpu_name()}; median of {runs} runs after a warm-up, single-threaded; host floor: the same "
          "call on trees that are a leaf each (Octave's part of the module's time)")
    extra = " Module before | Ratio before |" if before else ""
    print("| Forest shape | Peer | Peer time | Module | Ratio | Module, AVX2 | Ratio, AVX2 | Host floor | Leaves |"
          + extra)
    print("|---|---|---|---|---|---|---|---|---|" + ("---|---|" if before else ""))
    for k, (label, kind, peer, _, _, _, reference) in enumerate(shapes):
        if kind == "axis":
            expected = reference(peer_leaves[k]) if reference else peer_leaves[k] + 1
        else:
            expected = reference()
        ok = all(np.array_equal(run["leaves"][0, k], expected) for run in (out, avx2))
        failures += not ok
        t_mod, t_avx2 = float(out["times"][0, k]), float(avx2["times"][0, k])
        t_floor = float(out["floors"][0, k])
        row = (f"| {label} | {peer} | {peer_times[k]:.3g} s | {t_mod:.3g} s | {peer_times[k] / t_mod:.1f}x | "
               f"{t_avx2:.3g} s | {peer_times[k] / t_avx2:.1f}x | {f'{t_floor:.3g} s' if t_floor else ''} | "
               f"{'exact' if ok else 'DIFFER'} |")
        if before:
            t_before = float(before["times"][0, k])
            row += f" {t_before:.3g} s | {peer_times[k] / t_before:.1f}x |"
        print(row)
    return 1 if failures else 0


# ---------------------------------------------------------------- dense projection widths

PROJECTION_WIDTHS = (16, 24, 32, 48, 64, 96, 128)

WIDTHS_RUN = r"""
1;
addpath(getenv("TOOLBOX_DIR"));
w = load(getenv("WORKLOAD"));
runs = str2double(getenv("RUNS"));
times = zeros(1, w.count);
leaves = cell(1, w.count);
for k = 1:w.count
  x = w.(sprintf("data%d", k)); f = w.(sprintf("forest%d", k));
  out = skewgrove_leafmap(x, numel(f), f);
  t = zeros(1, runs);
  for r = 1:runs
    tic; out = skewgrove_leafmap(x, numel(f), f); t(r) = toc;
  end
  times(k) = median(t);
  leaves{k} = out;
end
save("-v6", getenv("RESULTS"), "times", "leaves");
"""


def projection_widths(args, runs):
    """Dense projection trees at every width of PROJECTION_WIDTHS: F2's numpy descent (gather
    and einsum level by level) against the module from Octave at the machine's vector level
    and at TOOLBOX_SIMD=avx2, single-threaded, in one run; every leaf checked against the
    in-order single-precision descent at both levels."""
    cpu = cpu_name()
    print(f"CPU: {cpu}", flush=True)
    workdir = tempfile.mkdtemp(prefix="toolbox_widths_")
    workload = os.path.join(workdir, "widths.mat")
    contents = {"count": float(len(PROJECTION_WIDTHS))}
    peer_times, expected = [], []
    try:
        for k, d in enumerate(PROJECTION_WIDTHS, 1):
            trees, queries, depth = dense_projection_forest(d)
            t, _ = median_time(lambda: f2_peer(trees, queries, depth), runs)
            peer_times.append(t)
            expected.append(f2_reference(trees, queries, depth))
            print(f"  D = {d}: numpy {t:.3g} s", flush=True)
            c = np.empty((1, len(trees)), dtype=object)
            for i, nodes in enumerate(trees):
                c[0, i] = nodes
            contents[f"data{k}"] = np.ascontiguousarray(queries.T)
            contents[f"forest{k}"] = c
        scipy.io.savemat(workload, contents)
        script = os.path.join(workdir, "time_widths.m")
        with open(script, "w") as f:
            f.write(WIDTHS_RUN)
        levels = {}
        for level in (None, "avx2"):
            name = level or "native"
            print(f"running the module at {name} level in octave-cli ...", flush=True)
            env = dict(os.environ, TOOLBOX_DIR=args.toolbox, WORKLOAD=workload, RUNS=str(runs), TOOLBOX_THREADS="1")
            env.pop("TOOLBOX_SIMD", None)
            if level:
                env["TOOLBOX_SIMD"] = level
            env["RESULTS"] = os.path.join(workdir, f"results_{name}.mat")
            subprocess.run(["octave-cli", "--no-gui", "--no-history", "--norc", "--eval", f"source('{script}')"],
                           env=env, check=True)
            levels[name] = scipy.io.loadmat(env["RESULTS"])
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    failures = 0
    print()
    print(f"dense projection trees: 50 complete trees of depth 10 (511 splits), no zero weight, 100,000 samples; "
          f"median of {runs} runs after a warm-up, single-threaded; {cpu}")
    print("| D | numpy gather + einsum, level by level | module, native level | ratio | module, TOOLBOX_SIMD=avx2 "
          "| ratio | leaves |")
    print("|---|---|---|---|---|---|---|")
    for k, d in enumerate(PROJECTION_WIDTHS):
        ok = all(np.array_equal(levels[name]["leaves"][0, k], expected[k]) for name in levels)
        failures += not ok
        native, avx2 = (float(levels[name]["times"][0, k]) for name in ("native", "avx2"))
        print(f"| {d} | {peer_times[k]:.3g} s | {native:.3g} s | {peer_times[k] / native:.1f}x | {avx2:.3g} s | "
              f"{peer_times[k] / avx2:.1f}x | {'exact' if ok else 'DIFFER'} |")
    return 1 if failures else 0


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--toolbox", default=os.path.join(ROOT, "build", "toolbox"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-xgboost", action="store_true")
    parser.add_argument("--skip-multicore", action="store_true", help="the single-threaded table alone")
    parser.add_argument("--skip-coefsolve", action="store_true", help="no equal-energy table of the solver")
    parser.add_argument("--coefsolve-only", action="store_true",
                        help="the BLAS and the equal-energy table of the solver alone")
    parser.add_argument("--forest-shapes", action="store_true",
                        help="only the forests of further shapes, single-threaded, against their peers")
    parser.add_argument("--projection-widths", action="store_true",
                        help="only dense projection trees at D = 16 ... 128 against F2's numpy descent, "
                             "at the machine's vector level and at TOOLBOX_SIMD=avx2")
    parser.add_argument("--shapes", choices=("all", "boosted", "grown"), default="all",
                        help="with --forest-shapes: the boosted models and the random-trees embedding, "
                             "the forests grown to other shapes, or both")
    parser.add_argument("--before", default="",
                        help="with --forest-shapes: a second toolbox (an earlier build) timed on the same forests")
    args = parser.parse_args()
    runs = max(args.runs, 1)
    if args.forest_shapes:
        return forest_shapes(args, runs)
    if args.projection_widths:
        return projection_widths(args, runs)
    failures = []
    print_blas()
    if args.coefsolve_only:
        coefsolve_at_equal_energy(args.toolbox, runs)
        return 0

    print("generating the workloads ...", flush=True)
    forest, f1_queries, f1_trees, (f1_x, f1_y) = f1_workload()
    f2_trees, f2_queries, f2_depth = f2_workload()
    dictionary, c1_signals, c1_gram, c1_rhs, l1, ridge, max_iter = c1_workload()
    basis, s1_signals, lam, beta, sigma = s1_workload()

    workdir = tempfile.mkdtemp(prefix="toolbox_peers_")
    workload = os.path.join(workdir, "workload.mat")

    def cell(trees):
        c = np.empty((1, len(trees)), dtype=object)
        for t, nodes in enumerate(trees):
            c[0, t] = nodes
        return c

    scipy.io.savemat(workload, {
        "f1_data": np.ascontiguousarray(f1_queries.T), "f1_forest": cell(f1_trees),
        "f2_data": np.ascontiguousarray(f2_queries.T), "f2_forest": cell(f2_trees),
        "c1_gram": c1_gram, "c1_rhs": c1_rhs, "c1_l1": float(l1), "c1_ridge": float(ridge),
        "c1_max_iter": float(max_iter),
        "s1_basis": basis, "s1_signals": s1_signals, "s1_lambda": lam, "s1_beta": beta,
        "s1_sigma": sigma,
    })

    print("running the peers ...", flush=True)
    t_f1_peer, f1_apply = median_time(lambda: forest.apply(f1_queries), runs)
    t_f2_peer, f2_peer_leaves = median_time(lambda: f2_peer(f2_trees, f2_queries, f2_depth), runs)
    t_c1_peer, c1_peer_codes = median_time(
        lambda: c1_peer(dictionary, c1_signals, c1_gram.astype(np.float64), float(l1), float(ridge), max_iter),
        runs)
    t_s1_peer, s1_peer_codes = median_time(lambda: s1_peer(basis, s1_signals, lam, beta, sigma), runs)
    print(f"  F1 {t_f1_peer:.3g} s, F2 {t_f2_peer:.3g} s, C1 {t_c1_peer:.3g} s, S1 {t_s1_peer:.3g} s", flush=True)
    t_xgb = None
    if not args.skip_xgboost:
        import xgboost

        booster = f1_booster((f1_x, f1_y), 1)
        matrix = xgboost.DMatrix(f1_queries, nthread=1)
        t_xgb, _ = median_time(lambda: booster.predict(matrix, pred_leaf=True), runs)

    print("running the modules in octave-cli ...", flush=True)
    try:
        mod = run_modules(args.toolbox, workload, runs)
        plain = run_modules(args.toolbox, workload, 0, level="plain")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("  F1 %.3g s, F2 %.3g s, C1 %.3g s, S1 %.3g s" % tuple(float(mod[k]) for k in ("t_f1", "t_f2", "t_c1", "t_s1")),
          flush=True)

    # Results: the specified ones, and the same bits on the plain loops.
    def check(name, ok, detail=""):
        print(f"  {'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")
        if not ok:
            failures.append(name)

    print("checks:")
    check("F1 leaves equal scikit-learn's apply() + 1", np.array_equal(mod["f1"], f1_apply + 1))
    f2_expected = f2_reference(f2_trees, f2_queries, f2_depth)
    check("F2 leaves equal the in-order single-precision descent", np.array_equal(mod["f2"], f2_expected))
    agree = np.mean(f2_peer_leaves == f2_expected)
    print(f"       (the einsum peer, summing in its own order, agrees on {100 * agree:.3f}% of leaves)")
    c1_expected = greedy_reference(c1_rhs, c1_gram, np.diag(c1_gram).copy(), l1, ridge, max_iter)
    check("C1 codes equal the greedy descent in single precision, bit for bit",
          np.array_equal(mod["c1"].view(np.uint32), c1_expected.view(np.uint32)))
    ours = elastic_objective(mod["c1"], c1_gram.astype(np.float64), c1_rhs.astype(np.float64), float(l1), float(ridge))
    theirs = elastic_objective(c1_peer_codes, c1_gram.astype(np.float64), c1_rhs.astype(np.float64), float(l1),
                               float(ridge))
    gap = abs(ours.mean() - theirs.mean()) / abs(theirs.mean())
    check("C1 mean objective within 1e-4 (relative) of ElasticNet's",
          gap <= 1e-4, f"{ours.mean():.7g} against {theirs.mean():.7g}, relative gap {gap:.2e}")
    for name in ("f1", "f2", "c1", "s1"):
        check(f"{name.upper()} same bits with TOOLBOX_SIMD=plain", np.array_equal(
            np.ascontiguousarray(mod[name]).tobytes(), np.ascontiguousarray(plain[name]).tobytes()))
    e_mod = s1_mean_energy(mod["s1"], basis, s1_signals, lam, beta, sigma)
    e_peer = s1_mean_energy(s1_peer_codes, basis, s1_signals, lam, beta, sigma)
    print(f"       (S1 mean energy: module {e_mod:.6g}, SciPy CG {e_peer:.6g})")

    rows = [
        ("F1 axis forest", "sklearn RandomForestClassifier.apply, n_jobs=1", t_f1_peer, float(mod["t_f1"]), 3, "s"),
        ("F2 projection forest", "numpy gather + einsum descent", t_f2_peer, float(mod["t_f2"]), 10, "s"),
        ("C1 coordinate descent", "sklearn ElasticNet, precomputed Gram", t_c1_peer, float(mod["t_c1"]), 20, "s"),
        ("S1 sparse coding", "SciPy minimize(CG, maxiter=10) per column", t_s1_peer / 200,
         float(mod["t_s1"]) / 200, 2.5, "ms/column"),
    ]
    print()
    print(f"median of {runs} runs after a warm-up, single-threaded")
    print(f"| Workload | Peer | Peer time | Module time (Octave) | Ratio | Target | Met |")
    print(f"|---|---|---|---|---|---|---|")
    for name, peer, t_peer, t_mod, target, unit in rows:
        scale = 1000 if unit == "ms/column" else 1
        ratio = t_peer / t_mod
        print(f"| {name} | {peer} | {t_peer * scale:.3g} {unit} | {t_mod * scale:.3g} {unit} | "
              f"{ratio:.1f}x | >= {target}x | {'yes' if ratio >= target else 'NO'} |")
    if t_xgb is not None:
        print(f"| F1 axis forest | XGBoost pred_leaf (100 trees, depth 14, nthread=1) | {t_xgb:.3g} s | "
              f"{float(mod['t_f1']):.3g} s | {t_xgb / float(mod['t_f1']):.1f}x | | |")
    if not args.skip_coefsolve:
        coefsolve_at_equal_energy(args.toolbox, runs)
    if not args.skip_multicore:
        multicore(args, runs, failures, check, forest, f1_queries, (f1_x, f1_y), f2_trees, f2_queries, cell)
    return 1 if failures else 0


def print_blas():
    try:
        from threadpoolctl import threadpool_info

        kernels = [f"{i.get('internal_api')} {i.get('version')} ({i.get('architecture')}), "
                   f"{i.get('num_threads')} thread(s)" for i in threadpool_info() if i.get("user_api") == "blas"]
    except ImportError:
        kernels = []
    if not kernels:
        # The reference BLAS, which threadpoolctl does not know: name the library loaded.
        with open("/proc/self/maps") as maps:
            kernels = sorted({line.split()[-1] for line in maps if "blas" in line.split()[-1]})
    dropped = ", ".join(DROPPED_BLAS_SETTINGS) or "none set"
    print(f"numpy's BLAS: {'; '.join(kernels)}; dropped for this run: {dropped}", flush=True)


def multicore(args, runs, failures, check, forest, f1_queries, f1_training, f2_trees, f2_queries, cell):
    """Every core: the modules at 1, 2, 4, 8 and all threads, the peers at all cores."""
    cpus = len(os.sched_getaffinity(0))
    counts = sorted({t for t in (1, 2, 4, 8) if t <= cpus} | {cpus})
    c1_count, s1_count = 20000, 2000
    dictionary, c1_signals, c1_gram, c1_rhs, l1, ridge, max_iter = c1_workload(c1_count)
    basis, s1_signals, lam, beta, sigma = s1_workload(s1_count)

    workdir = tempfile.mkdtemp(prefix="toolbox_peers_")
    workload = os.path.join(workdir, "workload.mat")
    scipy.io.savemat(workload, {
        "f1_data": np.ascontiguousarray(f1_queries.T), "f1_forest": cell(import_forest.axis_trees(forest)[0]),
        "f2_data": np.ascontiguousarray(f2_queries.T), "f2_forest": cell(f2_trees),
        "c1_gram": c1_gram, "c1_rhs": c1_rhs, "c1_l1": float(l1), "c1_ridge": float(ridge),
        "c1_max_iter": float(max_iter),
        "s1_basis": basis, "s1_signals": s1_signals, "s1_lambda": lam, "s1_beta": beta,
        "s1_sigma": sigma,
    })
    floor_built = build_output_floor(workdir)
    print(f"\nmulti-core: the modules in octave-cli at {counts} threads ...", flush=True)
    mods = {}
    try:
        for t in counts:
            mods[t] = run_modules(args.toolbox, workload, runs, threads=t)
            print(f"  {t:2d} threads: " + ", ".join(f"{k[2:].upper()} {float(mods[t][k]):.3g} s"
                                                 for k in ("t_f1", "t_f2", "t_c1", "t_s1")), flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("checks:")
    for name in ("f1", "f2", "c1", "s1"):
        check(f"{name.upper()} same bits at every thread count", all(np.array_equal(
            np.ascontiguousarray(mods[1][name]).tobytes(), np.ascontiguousarray(mods[t][name]).tobytes())
            for t in counts))

    print(f"multi-core: the peers at {cpus} cores ...", flush=True)
    forest.set_params(n_jobs=-1)
    t_f1_peer, f1_apply = median_time(lambda: forest.apply(f1_queries), runs)
    forest.set_params(n_jobs=1)
    check("F1 leaves equal apply(n_jobs=-1) + 1", np.array_equal(mods[1]["f1"], f1_apply + 1))
    peers = {"f1": ("sklearn RandomForestClassifier.apply, n_jobs=-1", t_f1_peer)}
    encodes = {}
    for algorithm in ("lasso_cd", "lasso_lars"):
        encodes[algorithm] = median_time(lambda: c1_sparse_encode(dictionary, c1_signals, float(l1), float(ridge),
                                                                  max_iter, algorithm, -1), runs)
    g64, r64 = c1_gram.astype(np.float64), c1_rhs.astype(np.float64)
    ours = elastic_objective(mods[1]["c1"], g64, r64, float(l1), float(ridge)).mean()
    for algorithm, (t, codes) in encodes.items():
        theirs = elastic_objective(codes, g64, r64, float(l1), float(ridge)).mean()
        print(f"  C1x20 sparse_encode {algorithm}, n_jobs=-1: {t:.3g} s, mean objective {theirs:.7g} "
              f"(module {ours:.7g})")
    best = min(encodes, key=lambda a: encodes[a][0])
    peers["c1"] = (f"sklearn sparse_encode({best}, n_jobs=-1), ridge in the dictionary", encodes[best][0])
    t_s1_peer, _ = median_time(lambda: s1_peer_parallel(basis, s1_signals, lam, beta, sigma, cpus), 1)
    peers["s1"] = (f"SciPy minimize(CG) per column, joblib over {cpus} processes", t_s1_peer)
    if not args.skip_xgboost:
        import xgboost

        booster = f1_booster(f1_training, cpus)
        matrix = xgboost.DMatrix(f1_queries, nthread=cpus)
        t_xgb, _ = median_time(lambda: booster.predict(matrix, pred_leaf=True), runs)
        peers["xgb"] = (f"XGBoost pred_leaf, nthread={cpus}", t_xgb)

    all_t = counts[-1]
    print()
    print(f"median of {runs} runs after a warm-up; modules from Octave at TOOLBOX_THREADS = P; "
          f"peers at {cpus} cores (S1 peer: one run)")
    head = " | ".join(f"P={t}" for t in counts)
    print(f"| Workload | {head} | Host floor | Bound at P={all_t} | Peer at all cores | Peer time | Peer / module |")
    print("|---|" + "---|" * (len(counts) + 5))
    rows = [("F1 axis forest, 100,000 x 100 trees", "f1", True),
            ("F2 projection forest, 100,000 x 50 trees", "f2", True),
            (f"C1x20 coordinate descent, {c1_count:,} columns", "c1", False),
            (f"S1x10 sparse coding, {s1_count:,} columns", "s1", False)]
    for label, key, forest_row in rows:
        times = [float(mods[t]["t_" + key]) for t in counts]
        cells = " | ".join(f"{v:.3g} s" for v in times)
        floor = bound = ""
        if forest_row:
            fl = float(mods[all_t]["t_floor_" + key]) if floor_built else float(mods[all_t]["t_zeros_" + key])
            limit = fl + (times[0] - fl) / (0.8 * all_t)
            floor = f"{fl:.3g} s (zeros: {float(mods[all_t]['t_zeros_' + key]):.3g} s)"
            bound = f"{limit:.3g} s ({'met' if times[-1] <= limit else 'NOT met'})"
        peer, t_peer = peers.get(key, ("none multi-core", None))
        ratio = f"{t_peer / times[-1]:.2f}x" if t_peer else ""
        print(f"| {label} | {cells} | {floor} | {bound} | {peer} | {f'{t_peer:.3g} s' if t_peer else ''} | {ratio} |")
        if key == "f1" and "xgb" in peers:
            peer, t_peer = peers["xgb"]
            print(f"| F1 axis forest | {' | '.join('' for _ in counts)} | | | {peer} | {t_peer:.3g} s | "
                  f"{t_peer / times[-1]:.2f}x |")


if __name__ == "__main__":
    sys.exit(main())
