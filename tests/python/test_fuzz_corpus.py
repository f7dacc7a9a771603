# SPDX-License-Identifier: BSD-3-Clause
# The fuzz targets' seed corpus through the Python functions. Each file is decoded by the
# targets' own code (the tests' extension fuzz_arguments) into the values a user would
# pass, in the functions' layouts, and each call must end in a result or in a Python
# exception that says what was wrong: never a crash of the interpreter, a SystemError or
# a hang. Where the values reach the module as the host arrays were, the outcome must be
# the one the module gives for those arrays through the host.
import hashlib
import inspect
import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sparsetoolbox as st

CORPUS = Path(__file__).resolve().parents[1] / "reliability" / "corpus"
MODULES = ("coefsolve", "bulkPivotSolveRidge", "axisgrove_leafmap", "skewgrove_leafmap",
           "grove_proximity", "grove_neighbors")
# The prefix of every identifier of a module's errors.
PREFIXES = {"coefsolve": "coefsolve", "bulkPivotSolveRidge": "bulkPivotSolve",
            "axisgrove_leafmap": "axisgrove_leafmap", "skewgrove_leafmap": "skewgrove_leafmap",
            "grove_proximity": "grove_proximity", "grove_neighbors": "grove_neighbors"}


# --- the child: every file's call, reported line by line ------------------------------

def is_array(value, *dtypes):
    return isinstance(value, np.ndarray) and value.dtype in dtypes


def is_host_number(value):
    """An input that the binding passes as the host array it is (a real double or single
    array), and whose values reach the module unchanged through the package."""
    return is_array(value, np.float64, np.float32)


def rows(value):
    """A host matrix with one sample per column in the Python layout: its transpose, which
    for the decoder's F-ordered arrays is C-ordered over the same bytes."""
    return value.T if hasattr(value, "T") else value


def scalar(value):
    """A host scalar as a user passes it: a 1x1 array as a number (numpy's, of its dtype)."""
    if isinstance(value, np.ndarray) and value.shape == (1, 1):
        return value[0, 0]
    return value


def count(value):
    """K or N as the module reads it, when it is one."""
    if is_array(value, np.float64, np.float32) and value.size == 1 and \
            0 <= value.flat[0] < 2 ** 31:
        return int(value.flat[0])
    return None


def coefsolve_call(nlhs, inputs):
    args = [rows(v) for v in inputs[:3]] + [scalar(v) for v in inputs[3:]]
    # Inputs 8 to 12, when not given, are the module's defaults in Python too.
    same = 7 <= len(inputs) <= 12 and nlhs in (1, 4) and all(map(is_host_number, inputs)) and \
        all(is_array(v, np.float64) for v in inputs[:3])
    return st.coefsolve, args, {"return_counts": nlhs > 1}, same


def bulkpivot_call(nlhs, inputs):
    # K, N and the unused input 6 are no Python arguments: Python's K and N are rhs's shape,
    # so that rhs takes the module's K-by-N layout when its length allows.
    rhs, gram, diag, k, n = (inputs + [None] * 5)[:5]
    k, n = count(k), count(n)
    fits = k is not None and n is not None and isinstance(rhs, np.ndarray) and rhs.size == k * n
    rhs = rhs.reshape(-1, order="F").reshape(n, k) if fits else rows(rhs)
    if k is not None and isinstance(gram, np.ndarray) and gram.size == k * k:
        gram = gram.reshape(k, k, order="F")  # gram[i, j] is GRAM(i, j)
    if isinstance(diag, np.ndarray):
        diag = diag.reshape(-1, order="F")
    args = [rhs, gram, diag][:len(inputs)] + [scalar(v) for v in inputs[6:]]
    same = len(inputs) == 9 and nlhs == 1 and fits and \
        all(is_array(v, np.float32) for v in inputs[:3]) and all(map(is_host_number, inputs[6:]))
    return st.bulkPivotSolveRidge, args, {}, same


def as_given(value):
    return value


def leafmap_call(module, nlhs, inputs):
    # data, T, the forest (a list for the cell, as Python takes one) and T once more
    layouts = (rows, scalar, as_given, scalar)
    args = [layout(v) for layout, v in zip(layouts, inputs)]
    same = len(inputs) == 3 and nlhs == 1 and is_array(inputs[0], np.float32) and \
        is_host_number(inputs[1]) and isinstance(inputs[2], list) and \
        all(is_array(tree, np.float32) for tree in inputs[2])
    return getattr(st, module), args, {}, same


CLASSES = {"double": np.float64, "single": np.float32}


def proximity_call(nlhs, inputs):
    # (A [, B] [, CLASS]): B given as [] is None, CLASS the dtype it names (a text that
    # names none, or any other value, is passed as the dtype for Python to refuse)
    args, kwargs, named = list(inputs[:1]), {}, True
    rest = list(inputs[1:])
    if rest and (isinstance(rest[0], str) and len(inputs) == 2):
        rest = [None] + rest
    if rest:
        second = rest[0]
        empty = is_array(second, np.float64) and second.size == 0
        args.append(None if empty else second)
    if len(rest) >= 2:
        kwargs["dtype"] = CLASSES.get(rest[1], rest[1]) if isinstance(rest[1], str) else rest[1]
        named = isinstance(rest[1], str) and rest[1] in CLASSES
    args += rest[2:]
    same = 1 <= len(inputs) <= 3 and nlhs == 1 and named and \
        all(v is None or is_array(v, np.uint32) for v in args)
    return st.grove_proximity, args, kwargs, same


def neighbors_call(nlhs, inputs):
    args = list(inputs[:2]) + [scalar(v) for v in inputs[2:]]
    same = len(inputs) == 3 and nlhs == 2 and all(is_array(v, np.uint32) for v in inputs[:2]) and \
        is_host_number(inputs[2])
    return st.grove_neighbors, args, {}, same


def python_call(module, nlhs, inputs):
    """The public function, its arguments and whether the module gets the inputs as decoded."""
    if module == "coefsolve":
        return coefsolve_call(nlhs, inputs)
    if module == "bulkPivotSolveRidge":
        return bulkpivot_call(nlhs, inputs)
    if module == "grove_proximity":
        return proximity_call(nlhs, inputs)
    if module == "grove_neighbors":
        return neighbors_call(nlhs, inputs)
    return leafmap_call(module, nlhs, inputs)


def digest(outputs):
    """The bit patterns of a call's outputs in the host's shapes."""
    h = hashlib.sha256()
    for a in outputs:
        a = np.asarray(a)
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes(order="F"))
    return h.hexdigest()


def host_outputs(module, result):
    """The outputs of the module call that a Python function's result is made of."""
    if module == "coefsolve":
        if isinstance(result, tuple):
            return [result[0].T] + [np.array([[total]]) for total in result[1:]]
        return [result.T]
    if module == "grove_neighbors":
        return list(result)
    return [result.T] if module == "bulkPivotSolveRidge" else [result]


def outcome(run):
    """How a call ended: its outputs' bits, or its exception's class, identifier, text."""
    try:
        return {"outputs": digest(run())}
    except (st.ToolboxError, st._binding.CallError) as err:
        identifier = err.identifier if isinstance(err, st.ToolboxError) else err.args[0]
        return {"error": type(err).__name__, "toolbox": True, "identifier": identifier,
                "message": str(err)}
    except Exception as err:
        return {"error": type(err).__name__, "plain": isinstance(err, (TypeError, ValueError)),
                "message": str(err)}


def run_corpus(log):
    """Every file's call, each reported on a line of its own in log (the module's switches
    may print on the standard output)."""
    import fuzz_arguments

    def report(line):
        log.write(json.dumps(line) + "\n")
        log.flush()

    for module in MODULES:
        for path in sorted((CORPUS / module).iterdir()):
            name = f"{module}/{path.name}"
            report({"file": name})  # the file a crash is reported with
            nlhs, inputs = fuzz_arguments.decode(module, path.read_bytes())
            function, args, kwargs, same = python_call(module, nlhs, inputs)
            ended = {"file": name, "module": module, "function": function.__name__,
                     "python": outcome(lambda: host_outputs(module, function(*args, **kwargs)))}
            if same:
                ended["host"] = outcome(lambda: st._binding.call(module, nlhs, inputs))
            report(ended)


# --- the test -------------------------------------------------------------------------

def ending(report):
    """What the Python call and the host call must share: the outputs' bits, or the module
    error's identifier (or else the exception's class)."""
    if "outputs" in report:
        return "outputs " + report["outputs"]
    return f"error {report['identifier']!r}" if report.get("toolbox") else report["error"]


def fault(report):
    """What is wrong with how a file's call ended; None when nothing is."""
    python = report["python"]
    if "error" in python:
        message = python["message"]
        if python.get("toolbox"):
            prefix = PREFIXES[report["module"]]
            identifier = python["identifier"]
            if not (identifier.startswith(prefix + ":") or
                    (identifier == "" and report["module"] == "coefsolve")):
                return f"a module error with the identifier {identifier!r}"
        elif python.get("plain"):
            # The package's own refusals begin with the argument's name ("tree 2 of forest"
            # for a tree); Python's refusal of a wrong count of arguments, with the function's.
            function = getattr(st, report["function"])
            names = "|".join(inspect.signature(function).parameters)
            if not re.match(rf"(tree \d+ of )?({names}): |{report['function']}\(\) ", message):
                return f"a {python['error']} that names no argument: {message}"
        else:
            return f"a {python['error']}: {message}"
    if "host" in report and ending(python) != ending(report["host"]):
        return f"through the host: {ending(report['host'])}; from Python: {ending(python)}"
    return None


def test_every_corpus_file_ends_in_a_result_or_a_python_exception(tmp_path):
    pytest.importorskip("fuzz_arguments", reason="the tests' extension (scripts/test-python.sh)")
    # One child for all files: a crash ends it with a signal after the file's name. The
    # timeout is a hang's, far above the seconds the whole corpus takes.
    log = tmp_path / "calls.jsonl"
    log.touch()
    try:
        child = subprocess.run([sys.executable, __file__, str(log)], capture_output=True,
                               text=True, timeout=300)
        errors = child.stderr
        ended = None if child.returncode == 0 else \
            f"signal {-child.returncode}" if child.returncode < 0 else f"status {child.returncode}"
    except subprocess.TimeoutExpired as stuck:
        errors = stuck.stderr.decode() if isinstance(stuck.stderr, bytes) else stuck.stderr or ""
        ended = "no end within 300 s"
    reports = [json.loads(line) for line in log.read_text().splitlines()]
    if ended:
        last = reports[-1]["file"] if reports else "no file"
        pytest.fail(f"the child ended with {ended} at {last}\n{errors[-2000:]}")
    done = [r for r in reports if "python" in r]
    assert len(done) == sum(len(list((CORPUS / m).iterdir())) for m in MODULES)
    faults = [f"{r['file']}: {fault(r)}" for r in done if fault(r)]
    assert not faults, "\n".join(faults)
    # The host's outcomes were compared for results and for errors both.
    compared = [r["host"] for r in done if "host" in r]
    assert any("outputs" in h for h in compared) and any("toolbox" in h for h in compared)


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="utf-8") as log:
        run_corpus(log)
