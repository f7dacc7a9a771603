# SPDX-License-Identifier: BSD-3-Clause
# The four modules through the Python layer: numpy's layouts are the host's without a
# copy, other inputs are converted, every module error arrives as its Python class with
# the module's identifier and text, and the docstrings are the modules' help.
import tracemalloc

import numpy as np
import pytest

import sparsetoolbox as st
from conftest import bits

LEAF_SPLIT = np.array([[0, 0, 0.5, 2, 3], [1, 0, 0, 0, 0], [1, 0, 0, 0, 0]], np.float32)


def test_help_example_of_axisgrove_leafmap():
    # node 1 tests feature 0 against 0.5; the tie, 0.7 and NaN go right
    data = np.array([[0.2], [0.5], [0.7], [np.nan]], np.float32)
    leaves = st.axisgrove_leafmap(data, 1, [LEAF_SPLIT.T])
    assert leaves.dtype == np.uint32 and leaves.shape == (4, 1)
    assert leaves.ravel().tolist() == [2, 3, 3, 3]


def test_help_example_of_bulkPivotSolveRidge(rng):
    d = rng.standard_normal((16, 32))
    d /= np.sqrt((d ** 2).sum(axis=0))
    x = np.zeros(32)
    x[[2, 16]] = [1, -0.5]
    gram = (d.T @ d).astype(np.float32)
    rhs = (d.T @ (d @ x)).astype(np.float32).reshape(1, -1)
    code = st.bulkPivotSolveRidge(rhs, gram, np.diag(gram), 0.01, 100, 0.001)
    assert code.shape == (1, 32) and code.dtype == np.float32
    assert np.flatnonzero(np.abs(code[0]) > 0.1).tolist() == [2, 16]


def coefsolve_case(rng, n=6):
    basis = rng.standard_normal((12, 8))
    signals = rng.standard_normal((n, 8))
    return basis, signals


def test_coefsolve_rows_are_signals(rng):
    # a layout fault would mix signals: each row alone gives that row of the batch
    basis, signals = coefsolve_case(rng)
    codes = st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1)
    assert codes.shape == (6, 12) and codes.dtype == np.float64
    for i in range(6):
        one = st.coefsolve(basis, signals[i:i + 1], None, 0, 50.0, 2.2, 0.316, 0.1)
        assert bits(one[0]) == bits(codes[i])
    start = rng.standard_normal((6, 12))
    warm = st.coefsolve(basis, signals, start, 0, 50.0, 2.2, 0.316, 0.1, return_counts=True)
    assert warm[0].shape == (6, 12) and all(isinstance(t, float) and t > 0 for t in warm[1:])


@pytest.mark.parametrize("convert", [
    lambda a: np.asfortranarray(a),
    lambda a: a.astype(np.float32).astype(np.float64),
    lambda a: a.tolist(),
    lambda a: a[:, ::-1][:, ::-1],
], ids=["fortran", "float64-of-float32", "list", "strided"])
def test_conversions_give_the_bits_of_the_common_case(rng, convert):
    basis, signals = coefsolve_case(rng)
    basis, signals = (a.astype(np.float32).astype(np.float64) for a in (basis, signals))
    expected = st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1)
    got = st.coefsolve(convert(basis), convert(signals), None, 0, 50.0, 2.2, 0.316, 0.1)
    assert bits(got) == bits(expected)
    data = rng.standard_normal((50, 3))
    leaves = st.axisgrove_leafmap(data.astype(np.float32), 1, [LEAF_SPLIT.T])
    assert bits(st.axisgrove_leafmap(convert(data), 1, [LEAF_SPLIT.T])) == bits(leaves)


def peak_during(function):
    tracemalloc.start()
    try:
        function()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_the_common_case_copies_neither_input_nor_output(rng):
    data = rng.standard_normal((250_000, 8)).astype(np.float32)  # 8 MB
    tree = LEAF_SPLIT.T.copy(order="F")
    in_place = peak_during(lambda: st.axisgrove_leafmap(data, 1, [tree]))
    converted = peak_during(lambda: st.axisgrove_leafmap(np.asfortranarray(data), 1, [tree]))
    assert in_place < 1_000_000 and converted > 8_000_000
    leaves = st.axisgrove_leafmap(data, 1, [tree])
    assert leaves.base is not None and type(leaves.base).__name__ == "PyCapsule"


@pytest.mark.parametrize("call, kind, identifier", [
    (lambda: st.axisgrove_leafmap(np.zeros((3, 2)), -1, [LEAF_SPLIT.T]), ValueError,
     "axisgrove_leafmap:badTreeCount"),
    (lambda: st.axisgrove_leafmap(np.zeros((3, 2)), 2, [LEAF_SPLIT.T]), ValueError,
     "axisgrove_leafmap:badForest"),
    (lambda: st.skewgrove_leafmap(np.zeros((3, 2)), 1, [np.zeros(3, np.float32)]), ValueError,
     "skewgrove_leafmap:badTree"),
    (lambda: st.axisgrove_leafmap(np.zeros((3, 2)), 1, [np.array([0, 5, 0.5, 2, 3, 1, 0, 0, 0,
                                                                  0, 1, 0, 0, 0, 0])]),
     ValueError, "axisgrove_leafmap:badTree"),
    (lambda: st.coefsolve(np.eye(3), np.eye(3), None, 7, 1, 1, 1), ValueError,
     "coefsolve:penalty"),
    (lambda: st.coefsolve(np.eye(3), np.eye(3), None, np.nan, 1, 1, 1), ValueError,
     "coefsolve:isNaN"),
    (lambda: st.coefsolve(np.eye(3), np.eye(3), np.zeros((1, 3)), 0, 1, 1, 1), ValueError,
     "coefsolve:tooSmall"),
    (lambda: st.bulkPivotSolveRidge(np.ones((2, 3)), np.eye(3), np.ones(3), 0.1, np.nan,
                                    0.1), ValueError, "bulkPivotSolve:isNaN"),
    (lambda: st.bulkPivotSolveRidge(np.ones((2, 3)), np.eye(2), np.ones(3), 0.1, 10, 0.1),
     ValueError, "bulkPivotSolve:tooSmall"),
    (lambda: st.axisgrove_leafmap(np.zeros((2 ** 31 - 1, 0), np.float32), 1000,
                                  [LEAF_SPLIT.T] * 1000), MemoryError,
     "axisgrove_leafmap:outOfMemory"),
    (lambda: st.coefsolve(np.eye(3), np.eye(3), None, 0, np.ones((2, 2)), 1, 1), TypeError,
     "coefsolve:notScalar"),
], ids=["tree-count", "forest", "short-tree", "bad-node", "penalty", "nan", "start",
        "max-iter", "gram", "memory", "array-scalar"])
def test_module_errors_arrive_as_python_exceptions(call, kind, identifier):
    with pytest.raises(kind) as caught:
        call()
    err = caught.value
    assert isinstance(err, st.ToolboxError) and err.identifier == identifier
    assert str(err) == f"{identifier}: {err.text}" and err.text


@pytest.mark.parametrize("call, kind, words", [
    (lambda: st.coefsolve(np.eye(3), np.ones(3), None, 0, 1, 1, 1), ValueError, "signals"),
    (lambda: st.coefsolve(np.eye(3) * 1j, np.eye(3), None, 0, 1, 1, 1), TypeError, "basis"),
    (lambda: st.axisgrove_leafmap(np.array([["a"]]), 1, [LEAF_SPLIT.T]), TypeError, "data"),
    (lambda: st.axisgrove_leafmap(np.zeros((1, 1)), 1, LEAF_SPLIT), TypeError, "forest"),
    (lambda: st.axisgrove_leafmap(np.zeros((1, 1)), 1, [LEAF_SPLIT.T], n_jobs=0), ValueError,
     "n_jobs"),
    (lambda: st.coefsolve(np.eye(3), np.eye(3), None, 0, "abc", 1, 1), TypeError, "lam"),
    (lambda: st.axisgrove_leafmap(np.zeros((1, 1)), 1j, [LEAF_SPLIT.T]), TypeError, "n_trees"),
    (lambda: st.bulkPivotSolveRidge(np.ones((1, 1)), np.eye(1), [1j], 0.1, 1, 0.1), TypeError,
     "gram_diag"),
], ids=["1-d", "complex", "strings", "one-array-forest", "n_jobs", "text-scalar",
        "complex-scalar", "complex-diagonal"])
def test_arguments_that_cannot_be_converted_are_named(call, kind, words):
    with pytest.raises(kind, match=words):
        call()


@pytest.mark.parametrize("convert", [np.float32, np.float64, lambda v: np.array([[v]]),
                                     lambda v: np.array(v, np.float32)],
                         ids=["float32", "float64", "1x1", "0-d"])
def test_numpy_numbers_are_the_modules_scalars(rng, convert):
    basis, signals = coefsolve_case(rng)
    # values that float32 holds exactly: the module reads the same numbers
    expected = st.coefsolve(basis, signals, None, 0, 50.0, 2.5, 0.25, 0.125)
    got = st.coefsolve(basis, signals, None, np.int32(0), convert(50.0), 2.5, convert(0.25),
                       convert(0.125))
    assert bits(got) == bits(expected)
    leaves = st.axisgrove_leafmap(np.zeros((3, 2), np.float32), np.bool_(True), [LEAF_SPLIT.T])
    assert leaves.shape == (3, 1)


def test_the_interpreter_survives_the_coefsolve_fatal_report():
    # coefsolve's allocation failure ends an Octave session's call, not Python
    with pytest.raises((RuntimeError, MemoryError, ValueError)) as caught:
        st.coefsolve(np.zeros((200_000, 1)), np.zeros((0, 1)), None, 0, 1, 1, 1)
    assert caught.value.identifier.startswith("coefsolve:")


@pytest.mark.parametrize("function, module", [
    (st.coefsolve, "coefsolve"), (st.bulkPivotSolveRidge, "bulkPivotSolveRidge"),
    (st.axisgrove_leafmap, "axisgrove_leafmap"), (st.skewgrove_leafmap, "skewgrove_leafmap")])
def test_docstrings_hold_the_modules_help(function, module):
    doc = function.__doc__
    assert "Parameters" in doc and f"help {module}" in doc
    # the help file's lines, all of them, as `help NAME` shows them
    help_lines = st._core.help_text(module).splitlines()
    assert help_lines[0].upper().startswith(module.upper()) and len(help_lines) > 30
    assert all(line.strip() in doc for line in help_lines)


# The layers of the package, lowest first: a module imports only its own layer and those
# before it (at its top or inside a function), so no import loop can form and the
# in-memory calls never reach for Dask. The Dask layer's two halves, the graphs and what
# a task runs, each name the other.
LAYERS = [{"_binding", "import_forest"}, {"_core"}, {"_functions"}, {"_leaves"},
          {"_dask", "_dask_task"}, {"forest"}, {"_api", "neighbors"}, {"learning"},
          {"estimators"}]


def test_modules_import_only_the_layers_below_them():
    import ast
    import pathlib
    folder = pathlib.Path(st.__file__).parent
    for path in sorted(folder.glob("*.py")):
        if path.stem == "__init__":
            continue
        layer = next((n for n, names in enumerate(LAYERS) if path.stem in names), None)
        assert layer is not None, f"{path.name} has no place in LAYERS"
        allowed = set().union(*LAYERS[:layer + 1])
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and (node.level == 1 or
                                                     node.module == "sparsetoolbox"):
                names = [a.name for a in node.names] if node.module in (None, "sparsetoolbox") \
                    else [node.module]
                for name in names:
                    assert name.split(".")[0] in allowed, f"{path.name} imports {name}"


def test_importing_the_package_and_calling_on_numpy_imports_no_dask():
    import subprocess
    import sys
    code = ("import sys, numpy, sparsetoolbox as st\n"
            "st.coefsolve(numpy.eye(2), numpy.ones((1, 2)))\n"
            "st.Forest([[[1, 0, 0, 0, 0]]]).leafmap(numpy.zeros((1, 1)))\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "[]"
