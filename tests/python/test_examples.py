# SPDX-License-Identifier: BSD-3-Clause
# examples/forest_proximity_map.py: it writes its picture where it is told, prints the
# samples that the outlyingness, computed here sample by sample from the leaf map, ranks
# highest, and its classical MDS gives back the distances of points that lie in a plane.
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest


@pytest.fixture(scope="module")
def proximity_map():
    path = Path(__file__).resolve().parents[2] / "examples" / "forest_proximity_map.py"
    spec = importlib.util.spec_from_file_location("forest_proximity_map", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example


def shared_leaf_share(leaves):
    """Proximities by their definition, one tree at a time."""
    counts = np.zeros((leaves.shape[0],) * 2)
    for tree in leaves.T:
        counts += tree[:, None] == tree[None, :]
    return counts / leaves.shape[1]


def direct_outlyingness(proximity, classes):
    n = len(classes)
    raw = np.empty(n)
    for i in range(n):
        others = np.flatnonzero(classes == classes[i])
        others = others[others != i]
        raw[i] = n / np.sum(proximity[i, others] ** 2)
    score = np.empty(n)
    for c in set(classes.tolist()):
        members = np.flatnonzero(classes == c)
        median = np.median(raw[members])
        score[members] = (raw[members] - median) / np.median(abs(raw[members] - median))
    return score


def test_the_proximity_map_is_drawn_and_names_the_most_outlying_digits(proximity_map,
                                                                       tmp_path, capsys):
    out = tmp_path / "deeper" / "map.png"
    proximity_map.main([str(out), "--trees", "20", "--top", "4"])
    from PIL import Image
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with Image.open(out) as picture:
        picture.load()
        assert min(picture.size) > 300
    printed = re.findall(r"sample +(\d+) +class (\d) +outlyingness +(\S+)",
                         capsys.readouterr().out)

    _, classes, leaves, proximity = proximity_map.digits_proximities(20)
    want = direct_outlyingness(shared_leaf_share(leaves), classes)
    assert np.allclose(proximity_map.outlyingness(proximity, classes), want,
                       rtol=1e-12, atol=0)
    top = np.argsort(-want, kind="stable")[:4]
    assert [(int(i), int(c)) for i, c, _ in printed] == [(i, classes[i]) for i in top]
    assert [float(v) for _, _, v in printed] == pytest.approx(want[top], abs=0.005)


@pytest.mark.parametrize("dimensions", [1, 2])
def test_classical_mds_gives_back_the_distances_of_flat_points(proximity_map, rng, dimensions):
    points = rng.standard_normal((40, dimensions)) * [3, 1][:dimensions]
    squared = ((points[:, None] - points[None]) ** 2).sum(axis=2)
    coordinates, share = proximity_map.classical_mds(squared)
    again = ((coordinates[:, None] - coordinates[None]) ** 2).sum(axis=2)
    assert np.allclose(again, squared, atol=1e-9)
    # the larger spread first; a line leaves nothing for the second axis
    assert share[0] > share[1] and np.isclose(share.sum(), 1)
