#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Small calls of axisgrove_leafmap from Octave through F1's 100 trees (bench/peers/
workloads.py), and what each part of such a call costs:

    /usr/bin/python3 bench/forest/octave_small_calls.py [--toolbox build/toolbox]

- host, empty: an empty builtin call (Octave's own floor);
- host, arguments: a MEX file that returns at once, given the call's three inputs;
- host, trees: a MEX file that fetches the 100 trees (mxGetCell, mxGetData) and creates
  the N x 100 output, as the module's gateway does, and nothing more;
- the module with 0 samples and with 1 sample.
Both stand-in MEX files are compiled here with mkoctfile. Each figure is the best of 7
rounds of the mean of 20,000 calls in a loop, on one core (taskset it), at the default
vector level and at TOOLBOX_SIMD=avx2, each in an Octave session of its own."""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "forest"))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))

import import_forest  # noqa: E402
from workloads import cpu_name, f1_model  # noqa: E402

RETURNS_AT_ONCE = """
#include "mex.h"
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    (void)nlhs; (void)plhs; (void)nrhs; (void)prhs;
}
"""

# The host calls of the module's gateway alone: the counts, the data's shape, T, each tree's
# class, size and data, and the output.
HOST_PART = """
#include "mex.h"
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    (void)nlhs; (void)nrhs;
    const mwSize n = mxGetN(prhs[0]);
    (void)mxGetM(prhs[0]);
    (void)mxGetClassID(prhs[0]);
    const int trees = (int)mxGetScalar(prhs[1]);
    double sum = 0;
    for (int t = 0; t < trees; ++t) {
        const mxArray* tree = mxGetCell(prhs[2], t);
        if (mxGetClassID(tree) != mxSINGLE_CLASS || mxIsComplex(tree) || mxIsSparse(tree))
            mexErrMsgTxt("not single");
        sum += (double)mxGetNumberOfElements(tree) + ((const float*)mxGetData(tree))[0];
    }
    plhs[0] = mxCreateNumericMatrix(n, (mwSize)trees, mxUINT32_CLASS, mxREAL);
    if (sum < 0)
        mexErrMsgTxt("never");
}
"""

SETUP = """
load (fullfile (folder, "f1.mat"));
addpath (folder); addpath (toolbox);
x0 = zeros (32, 0, "single"); x1 = x(:, 1);
calls = 20000;
"""

# Each timed as a loop of calls in the session's own code, not through a function handle,
# whose call would add its own cost.
CASES = [
    ("host, empty builtin call", "numel (x1);"),
    ("host, a MEX file that returns at once, the three inputs", "returns_at_once (x1, 100, forest);"),
    ("host, a MEX file that fetches the 100 trees and creates the output",
     "out = host_part (x1, 100, forest);"),
    ("axisgrove_leafmap, F1, 0 samples", "out = axisgrove_leafmap (x0, 100, forest);"),
    ("axisgrove_leafmap, F1, 1 sample", "out = axisgrove_leafmap (x1, 100, forest);"),
]

LOOP = """
best = Inf;
for round = 1:7
  tic; for k = 1:calls, {call} end; best = min (best, toc / calls);
end
printf ("{label}: %.1f us\\n", best * 1e6);
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--toolbox", default=os.path.join(ROOT, "build", "toolbox"))
    parser.add_argument("--levels", default="avx512,avx2")
    args = parser.parse_args()
    toolbox = os.path.abspath(args.toolbox)
    model, queries, _ = f1_model(1000)
    trees = import_forest.axis_trees(model).trees
    print(f"CPU: {cpu_name()}; F1: {len(trees)} trees, "
          f"{sum(t.shape[1] for t in trees) / len(trees):.0f} nodes a tree", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        forest = np.empty((1, len(trees)), dtype=object)
        for t, nodes in enumerate(trees):
            forest[0, t] = np.asarray(nodes, dtype=np.float32)
        scipy.io.savemat(os.path.join(folder, "f1.mat"),
                         {"forest": forest, "x": np.asarray(queries[:4].T, dtype=np.float32)})
        for name, source in (("returns_at_once", RETURNS_AT_ONCE), ("host_part", HOST_PART)):
            path = os.path.join(folder, name + ".c")
            with open(path, "w") as f:
                f.write(source)
            subprocess.run(["mkoctfile", "--mex", "-O2", "-o", os.path.join(folder, name + ".mex"),
                            path], check=True, cwd=folder, stdout=subprocess.DEVNULL)
        script = f'folder = "{folder}"; toolbox = "{toolbox}";\n' + SETUP + "".join(
            LOOP.format(call=call, label=label) for label, call in CASES)
        for level in args.levels.split(","):
            env = dict(os.environ)
            env.pop("TOOLBOX_SIMD", None)
            if level != "avx512":
                env["TOOLBOX_SIMD"] = level
            print(f"[{'default (avx512)' if level == 'avx512' else level}]", flush=True)
            subprocess.run(["octave-cli", "--no-gui", "--norc", "--eval", script], env=env,
                           check=True)


if __name__ == "__main__":
    main()
