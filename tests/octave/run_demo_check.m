## run_demo_check (WORK)
## Runs the sparse-coding demo for a few rounds on two generated images in the folder
## WORK, and exits non-zero unless it returns a 64-by-128 unit-norm basis and writes
## its picture (8 by 16 tiles of 8x8 pixels, a line between them, enlarged four times).
function run_demo_check (work)
  mkdir (work);
  randn ("seed", 3);
  for k = 1:2
    smooth = filter2 (ones (5) / 25, randn (96, 80));
    imwrite (uint8 (128 + 400 * smooth), fullfile (work, sprintf ("noise%d.png", k)));
  endfor
  png = fullfile (work, "basis.png");
  basis = sparse_coding_demo (work, png, 30);
  picture = imread (png);
  ok = (isequal (size (basis), [64 128]) && all (abs (sum (basis .^ 2) - 1) < 1e-12)
        && isequal (size (picture), 4 * [8 * 9 + 1, 16 * 9 + 1]));
  printf ("demo %s\n", merge (ok, "ran and wrote its picture", "FAILED"));
  exit (! ok);
endfunction
