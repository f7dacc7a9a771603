## sparse_coding_demo  Learn an overcomplete basis of image patches with coefsolve.
##
##   sparse_coding_demo ()
##   sparse_coding_demo (IMAGES)
##   sparse_coding_demo (IMAGES, PNG)
##   sparse_coding_demo (IMAGES, PNG, ROUNDS)
##   BASIS = sparse_coding_demo (...)
##
## Learns 128 basis functions of 8-by-8 pixels (twice overcomplete) from whitened
## natural image patches. Every round infers the sparse coefficients of 100 patches with
## coefsolve under the logarithmic penalty, takes a gradient step on the basis that
## lowers the reconstruction error, and rescales every basis function to unit norm.
## The learned functions come out localised, oriented and band-pass, like the receptive
## fields of simple cells in the visual cortex; they are written to PNG tiled in a grid.
##
## Then it codes 1000 fresh patches with the learned basis by coefsolve and by
## bulkPivotSolveRidge (greedy coordinate descent with L1 and ridge penalties) and
## prints the sparsity and the reconstruction error of both.
##
## Inputs
##   IMAGES  char: a folder of images (png, jpg, tif, bmp; colour ones are made grey), or
##           "" for the photographs that Debian's python3-skimage package ships in
##           /usr/lib/python3/dist-packages/skimage/data. Default "". An image that
##           cannot be read is skipped with a warning; it is an error when none is left.
##   PNG     char: the file the tiled basis is written to, in a folder that must exist
##           and be writable. Default "sparse_basis.png".
##   ROUNDS  number of learning rounds, a positive whole number. Default 4000 (about a
##           minute on one core).
##
## Output
##   BASIS   64-by-128 double: the learned basis, one unit-norm function per column.
##
## Example
##   addpath ("build/toolbox"); addpath ("demo");
##   sparse_coding_demo ("", "basis.png", 500);

## SPDX-License-Identifier: BSD-3-Clause

function basis = sparse_coding_demo (images, png, rounds)
  if (nargin < 2)
    png = "sparse_basis.png";
  endif
  if (nargin < 3)
    rounds = 4000;
  endif
  ## Checked before any image is read, so that a wrong argument costs no learning time.
  if (nargin >= 1 && ! (ischar (images) || isempty (images)))
    error ("sparse_coding_demo: IMAGES must be the name of a folder, or \"\"");
  endif
  if (! (isnumeric (rounds) && isreal (rounds) && isscalar (rounds) && isfinite (rounds)
         && rounds >= 1 && rounds == fix (rounds)))
    error ("sparse_coding_demo: ROUNDS must be a positive whole number");
  endif
  check_writable_folder (png);
  if (nargin < 1 || isempty (images))
    images = "/usr/lib/python3/dist-packages/skimage/data";
    names = {"astronaut.png", "camera.png", "chelsea.png", "coffee.png", "grass.png", ...
             "gravel.png", "motorcycle_left.png", "rocket.jpg"};
    if (! exist (fullfile (images, "camera.png"), "file"))
      error ("sparse_coding_demo: the photographs of python3-skimage are missing; install them with 'bash scripts/setup.sh demo' (as root) or name a folder of images");
    endif
  else
    if (! isfolder (images))
      error ("sparse_coding_demo: IMAGES: there is no folder %s", images);
    endif
    names = {};
    for pattern = {"*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.bmp"}
      found = dir (fullfile (images, pattern{1}));
      names = [names, {found.name}];
    endfor
    if (isempty (names))
      error ("sparse_coding_demo: no png, jpg, jpeg, tif, tiff or bmp file in %s", images);
    endif
  endif

  rand ("seed", 1);
  randn ("seed", 1);
  side = 8;                 # patch side: signals of L = 64 pixels
  M = 128;                  # basis functions, twice overcomplete
  batch = 100;
  ## coefsolve's energy LAMBDA/2 |A s - x|^2 + BETA sum log (1 + (s/SIGMA)^2), for
  ## patches of variance 0.1 per pixel
  lambda = 50; beta = 2.2; sigma = 0.316; tol = 0.01;
  eta = 10;                 # learning rate of the basis

  whitened = load_whitened (images, names, side);
  printf ("%d images whitened; learning %d functions of %dx%d pixels in %d rounds of %d patches\n",
          numel (whitened), M, side, side, rounds, batch);

  A = randn (side ^ 2, M);
  A = A ./ sqrt (sum (A .^ 2));
  started = tic ();
  for round = 1:rounds
    X = patches (whitened, side, batch);
    S = coefsolve (A, X, zeros (M, batch), 0, lambda, beta, sigma, tol);
    R = X - A * S;
    ## full steps for the first half, then slowing down to a tenth, so the basis settles
    rate = eta * min (1, 2 * (1 - round / rounds) + 0.1);
    A += rate * (R * S') / batch;
    A = A ./ sqrt (sum (A .^ 2));
    if (round == 1 || mod (round, ceil (rounds / 10)) == 0 || round == rounds)
      printf ("round %5d: residual %.3f of the signal, mean |s| %.3f, %5.1f s\n", round,
              norm (R, "fro") / norm (X, "fro"), mean (abs (S(:))), toc (started));
      fflush (stdout);
    endif
  endfor

  write_tiles (A, side, png);
  printf ("basis functions written to %s\n", png);
  compare_solvers (A, patches (whitened, side, 1000), lambda, beta, sigma, tol);
  basis = A;
endfunction

## Grey images, whitened by the filter f exp (-(f / f0)^4) of the spatial frequency f
## (cycles per pixel, f0 = 0.4): f flattens the 1/f amplitude spectrum of natural
## images, the exponential takes off the noisy corners of the spectrum. Each image is
## scaled to a variance of 0.1 per pixel.
function whitened = load_whitened (folder, names, side)
  whitened = {};
  ## one line per skipped image, without the call stack
  warning ("off", "backtrace", "local");
  for k = 1:numel (names)
    try
      img = read_grey (fullfile (folder, names{k}));
    catch err
      warning ("sparse_coding_demo:unreadable", "sparse_coding_demo: %s skipped: %s",
               names{k}, strtrim (strtok (err.message, "\n")));
      continue;
    end_try_catch
    [h, w] = size (img);
    if (min (h, w) < side + 2 || std (img(:)) == 0)
      printf ("%s skipped: too small or flat\n", names{k});
      continue;
    endif
    [fx, fy] = meshgrid (((0:w-1) - floor (w/2)) / w, ((0:h-1) - floor (h/2)) / h);
    f = sqrt (fx .^ 2 + fy .^ 2);
    filter = ifftshift (f .* exp (-(f / 0.4) .^ 4));
    img = real (ifft2 (fft2 (img - mean (img(:))) .* filter));
    whitened{end+1} = sqrt (0.1) * img / std (img(:));
  endfor
  if (isempty (whitened))
    error ("sparse_coding_demo: no usable image in %s (%d skipped)", folder, numel (names));
  endif
endfunction

function img = read_grey (file)
  ## Some of the photographs carry colour profiles that the image library warns about.
  state = warning ();
  warning ("off", "all");
  unwind_protect
    [img, map] = imread (file);
  unwind_protect_cleanup
    warning (state);
  end_unwind_protect
  if (! isempty (map))
    img = ind2rgb (img, map);
  endif
  img = double (img);
  if (size (img, 3) >= 3)
    img = 0.299 * img(:,:,1) + 0.587 * img(:,:,2) + 0.114 * img(:,:,3);
  endif
  img = img(:,:,1);
endfunction

## The folder of the picture must take a new file: tried with one, removed at once.
function check_writable_folder (png)
  if (! ischar (png) || isempty (png))
    error ("sparse_coding_demo: PNG must be the name of a file");
  endif
  folder = fileparts (png);
  if (isempty (folder))
    folder = ".";
  endif
  if (! isfolder (folder))
    error ("sparse_coding_demo: PNG: there is no folder %s", folder);
  endif
  probe = fullfile (folder, sprintf (".sparse_coding_demo_%d", getpid ()));
  [fid, msg] = fopen (probe, "w");
  if (fid < 0)
    error ("sparse_coding_demo: PNG: the folder %s is not writable (%s)", folder, msg);
  endif
  fclose (fid);
  delete (probe);
endfunction

## COUNT random patches, one per column, from one image picked at random, each less its
## mean: the basis need not spend functions on the local brightness.
function X = patches (images, side, count)
  img = images{randi (numel (images))};
  [h, w] = size (img);
  offsets = (0:side-1)' + h * (0:side-1);
  ## corners clear of the one-pixel border, where the filter wraps around
  r = randi (h - side - 1, 1, count) + 1;
  c = randi (w - side - 1, 1, count) + 1;
  X = img(offsets(:) + (r + h * (c - 1)));
  X -= mean (X);
endfunction

## The basis functions tiled in a grid, each scaled to its own largest magnitude
## (mid grey is zero), between dark lines, enlarged four times.
function write_tiles (A, side, png)
  M = columns (A);
  across = 2 ^ ceil (log2 (sqrt (M)));
  down = ceil (M / across);
  pitch = side + 1;
  canvas = zeros (down * pitch + 1, across * pitch + 1);
  for m = 1:M
    r = floor ((m - 1) / across);
    c = mod (m - 1, across);
    tile = reshape (A(:, m), side, side);
    canvas(r*pitch + (2:pitch), c*pitch + (2:pitch)) = 0.5 + 0.5 * tile / max (abs (tile(:)));
  endfor
  imwrite (uint8 (255 * kron (canvas, ones (4))), png);
endfunction

## Codes the patches X over the learned basis A by both solvers. bulkPivotSolveRidge
## lowers 1/2 |A c - x|^2 - 1/2 |x|^2 + L1 sum |c| + RIDGE sum c^2 when given the Gram
## matrix A'A and A'x.
function compare_solvers (A, X, lambda, beta, sigma, tol)
  M = columns (A);
  N = columns (X);
  tic;
  S = coefsolve (A, X, zeros (M, N), 0, lambda, beta, sigma, tol);
  seconds_cg = toc;
  G = single (A' * A);
  tic;
  C = double (bulkPivotSolveRidge (single (A' * X), G, diag (G), M, N, [], 0.05, M, 0.001));
  seconds_cd = toc;
  printf ("\n%d fresh patches coded over the learned basis (%d functions):\n", N, M);
  printf ("  %-22s %10s %10s %17s %8s\n", "", "nonzero", "above 0.1", "|X - A S| / |X|", "time");
  report ("coefsolve, log penalty", S, A, X, seconds_cg);
  report ("bulkPivotSolveRidge", C, A, X, seconds_cd);
  printf ("  (coefficients per patch, on average)\n");
endfunction

function report (name, S, A, X, seconds)
  printf ("  %-22s %10.1f %10.1f %17.3f %7.2fs\n", name, mean (sum (S != 0)),
          mean (sum (abs (S) > 0.1)), norm (X - A * S, "fro") / norm (X, "fro"), seconds);
endfunction
