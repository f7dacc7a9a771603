#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Draws scikit-learn's handwritten digits as a classifier's random forest sees them: the
forest proximity of two samples is the share of trees in which they reach the same leaf;
classical multidimensional scaling lays the samples out in 2-D so that the squared
distances 1 - proximity are kept as well as two axes can keep them.

    python examples/forest_proximity_map.py [OUT.png] [--trees T] [--depth D] [--top K]

It writes the picture to OUT.png (default build/examples/forest_proximity_map.png), the
samples coloured by class, the K most outlying ones ringed, and prints those K samples
with their class. A sample's outlyingness is n over the sum of its squared proximities to
the other samples of its class (n: the number of samples), less the class's median of
that figure, over the class's median absolute deviation: far above 0 where a sample
shares leaves with few of its class. Everything is seeded; it takes a few seconds.

The trees stop at depth D (default 4): shallow trees put digits that look alike (8 and
1, 8 and 2, 3 and 9) into shared leaves, and the map shows which classes neighbour which.
Fully grown trees (--depth 0) give proximities that are nearly zero between classes;
their first two axes then pull out the two tightest classes (0 and 6) and stack the
other eight."""

import argparse
from pathlib import Path

import numpy as np

DEFAULT_OUTPUT = Path("build") / "examples" / "forest_proximity_map.png"


def digits_proximities(trees=100, depth=4, seed=0):
    """The 8x8 digits, their classes, the leaf map of a forest grown on them (depth 0:
    to purity) and the proximities of the samples to one another."""
    import sparsetoolbox as st
    from sklearn.datasets import load_digits
    from sklearn.ensemble import RandomForestClassifier
    X, y = load_digits(return_X_y=True)
    model = RandomForestClassifier(n_estimators=trees, max_depth=depth or None,
                                   random_state=seed, n_jobs=-1).fit(X, y)
    leaves = st.Forest.from_model(model).leafmap(X)
    return X, y, leaves, st.grove_proximity(leaves)


def classical_mds(squared_distances, dimensions=2):
    """Coordinates whose Euclidean distances best keep the given squared distances: the
    doubly centred matrix -J D J / 2 (J = I - 1/n, taken as row, column and grand means),
    its leading eigenvectors scaled by the square roots of their eigenvalues, and the
    share of the variance each axis holds. Each axis's sign is fixed (largest entry
    positive), so that the picture does not depend on the eigensolver's choice."""
    d = squared_distances
    gram = -0.5 * (d - d.mean(axis=0) - d.mean(axis=1)[:, None] + d.mean())
    values, vectors = np.linalg.eigh(gram)
    top = np.argsort(values)[::-1][:dimensions]
    share = values[top] / values[values > 0].sum()
    values, vectors = np.clip(values[top], 0, None), vectors[:, top]
    vectors *= np.sign(vectors[np.abs(vectors).argmax(axis=0), range(dimensions)])
    return vectors * np.sqrt(values), share


def outlyingness(proximity, classes):
    """Each sample's outlyingness within its class, as the help above defines it."""
    n = len(classes)
    same = classes[:, None] == classes[None, :]
    np.fill_diagonal(same, False)
    raw = n / np.where(same, proximity ** 2, 0).sum(axis=1)
    score = np.empty(n)
    for c in np.unique(classes):
        members = classes == c
        median = np.median(raw[members])
        score[members] = (raw[members] - median) / np.median(np.abs(raw[members] - median))
    return score


def draw(path, coordinates, share, proximity, classes, images, outliers, score, trees):
    """The MDS map beside the proximity matrix in class order, and the outliers' images
    in a row beneath."""
    from matplotlib.figure import Figure
    figure = Figure(figsize=(11, 7.2), dpi=80, layout="constrained")
    top, bottom = figure.subfigures(2, 1, height_ratios=[4.6, 1.4])
    mds, matrix = top.subplots(1, 2, width_ratios=[1.25, 1])
    colours = [f"C{c}" for c in range(10)]
    for c in np.unique(classes):
        at = coordinates[classes == c]
        mds.scatter(at[:, 0], at[:, 1], s=6, color=colours[c], alpha=0.5, linewidths=0)
        mds.scatter([], [], s=25, color=colours[c], label=str(c))
    for c in np.unique(classes):
        mds.annotate(str(c), np.median(coordinates[classes == c], axis=0), fontsize=11,
                     fontweight="bold", ha="center", va="center", color="white",
                     bbox=dict(boxstyle="circle,pad=0.15", fc=colours[c], ec="white"))
    for rank, i in enumerate(outliers, 1):
        mds.scatter(*coordinates[i], s=70, facecolors="none", edgecolors="black",
                    linewidths=1, label="outlier" if rank == 1 else None)
        mds.annotate(str(rank), coordinates[i], xytext=(5, 4), textcoords="offset points",
                     fontsize=9)
    mds.set_xlabel(f"first MDS axis ({share[0]:.0%} of the variance)")
    mds.set_ylabel(f"second MDS axis ({share[1]:.0%} of the variance)")
    mds.set_title("classical MDS of the squared distances 1 - proximity", fontsize=11)
    mds.legend(title="class", loc="upper right", fontsize=8, ncol=2)

    # within a class along the first axis, so that the blocks show their gradients
    order = np.lexsort((coordinates[:, 0], classes))
    shown = matrix.imshow(proximity[np.ix_(order, order)], cmap="magma_r", vmin=0, vmax=1,
                          interpolation="antialiased")
    edges = np.searchsorted(classes[order], np.unique(classes))
    middles = (edges + np.append(edges[1:], len(classes))) / 2
    matrix.set_xticks(middles, [str(c) for c in np.unique(classes)])
    matrix.set_yticks(middles, [str(c) for c in np.unique(classes)])
    matrix.set_xlabel("sample, by class")
    matrix.set_ylabel("sample, by class")
    matrix.set_title("the proximities, samples in class order", fontsize=11)
    top.colorbar(shown, ax=matrix, shrink=0.8, label="proximity")

    strip = bottom.subplots(1, len(outliers), squeeze=False)[0]
    for rank, (axes, i) in enumerate(zip(strip, outliers), 1):
        axes.imshow(images[i].reshape(8, 8), cmap="gray_r", interpolation="nearest")
        axes.set_title(f"{rank}: sample {i}, class {classes[i]}\noutlyingness {score[i]:.1f}",
                       fontsize=9)
        axes.set_axis_off()
    bottom.suptitle("the most outlying samples within their class", fontsize=10)
    figure.suptitle(f"scikit-learn's digits ({len(classes)} samples) by the proximities of "
                    f"a random forest of {trees}", fontsize=13)
    # a palette of 256 colours keeps the file small: the matrix is too noisy for PNG's
    # compression in full colour
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from PIL import Image
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    picture = Image.fromarray(np.asarray(canvas.buffer_rgba())).convert("RGB")
    path.parent.mkdir(parents=True, exist_ok=True)
    picture.quantize(256, method=Image.FASTOCTREE).save(path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--depth", type=int, default=4, help="0: trees grown to purity")
    parser.add_argument("--top", type=int, default=6, help="outliers to ring and print")
    args = parser.parse_args(argv)
    X, y, _, proximity = digits_proximities(args.trees, args.depth)
    coordinates, share = classical_mds(1 - proximity)
    score = outlyingness(proximity, y)
    outliers = np.argsort(-score, kind="stable")[:args.top]
    trees = f"{args.trees} trees of depth {args.depth}" if args.depth else \
        f"{args.trees} trees grown to purity"
    draw(args.output, coordinates, share, proximity, y, X, outliers, score, trees)
    print(f"{len(y)} digits, {trees}: the picture is {args.output}")
    print("most outlying within their class:")
    for i in outliers:
        print(f"  sample {i:4d}  class {y[i]}  outlyingness {score[i]:6.2f}")


if __name__ == "__main__":
    main()
