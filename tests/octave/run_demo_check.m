## run_demo_check (WORK)
## Runs the sparse-coding demo for a few rounds on two generated images in the folder
## WORK, and exits non-zero unless it returns a 64-by-128 unit-norm basis and writes
## its picture (8 by 16 tiles of 8x8 pixels, a line between them, enlarged four times).
## Then, on a folder of one good image and one broken one, the demo must skip the broken
## one with one warning line and learn from the other; and its wrong arguments, and a
## folder with no usable image, must stop it with one clear error before it learns.

## SPDX-License-Identifier: BSD-3-Clause
function run_demo_check (work)
  ## afresh: the picture of an earlier run would be read as a third image
  if (isfolder (work))
    confirm_recursive_rmdir (false, "local");
    system (sprintf ("chmod -R u+w '%s'", work));
    rmdir (work, "s");
  endif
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

  ## a truncated download beside a good image
  mixed = fullfile (work, "mixed");
  mkdir (mixed);
  copyfile (fullfile (work, "noise1.png"), fullfile (mixed, "good.png"));
  fid = fopen (fullfile (mixed, "broken.png"), "w");
  fwrite (fid, uint8 ([137 80 78 71 13 10 26 10 0 0 0 13 73 72]));
  fclose (fid);
  mixed_png = fullfile (mixed, "basis.png");
  output = evalc ("sparse_coding_demo (mixed, mixed_png, 3);");
  printf ("%s", output);
  warnings = regexp (output, '^warning:[^\n]*', "match", "lineanchors");
  skipped = (numel (warnings) == 1 && ! isempty (strfind (warnings{1}, "broken.png skipped: "))
             && isempty (strfind (output, "called from")) && exist (mixed_png, "file") == 2
             && ! isempty (strfind (output, "1 images whitened")));
  printf ("demo %s\n", merge (skipped, "skipped the broken image with one warning line",
                              "FAILED on a broken image"));
  ok = ok && skipped;

  broken_only = fullfile (work, "broken_only");
  mkdir (broken_only);
  copyfile (fullfile (mixed, "broken.png"), broken_only);
  rounds_error = "sparse_coding_demo: ROUNDS must be a positive whole number";
  ## (call, the error it must raise)
  refusals = {
    "sparse_coding_demo (broken_only, fullfile (work, 'b.png'), 3)", ...
      ["sparse_coding_demo: no usable image in " broken_only " (1 skipped)"]
    "sparse_coding_demo (fullfile (work, 'none'), png, 3)", ...
      ["sparse_coding_demo: IMAGES: there is no folder " fullfile(work, "none")]
    "sparse_coding_demo (fullfile (work, 'basis.png'), png, 3)", ...
      ["sparse_coding_demo: IMAGES: there is no folder " fullfile(work, "basis.png")]
    "sparse_coding_demo (mixed, fullfile (work, 'none', 'b.png'), 3)", ...
      ["sparse_coding_demo: PNG: there is no folder " fullfile(work, "none")]
    "sparse_coding_demo (mixed, png, 0)", rounds_error
    "sparse_coding_demo (mixed, png, 2.5)", rounds_error
    "sparse_coding_demo (mixed, png, Inf)", rounds_error
    "sparse_coding_demo (mixed, png, '10')", rounds_error
    "sparse_coding_demo (mixed, png, [5 6])", rounds_error
  };
  for k = 1:rows (refusals)
    message = "";
    try
      evalc (refusals{k, 1});
    catch err
      message = err.message;
    end_try_catch
    refused = strcmp (message, refusals{k, 2});
    printf ("%-62s %s\n", refusals{k, 1}, merge (refused, "refused", ["FAILED: '" message "'"]));
    ok = ok && refused;
  endfor
  ## a folder that takes no new file (only when the permissions bind: not as root)
  locked = fullfile (work, "locked");
  mkdir (locked);
  chmod_status = system (sprintf ("chmod a-w '%s'", locked));
  [fid] = fopen (fullfile (locked, "probe"), "w");
  if (chmod_status == 0 && fid < 0)
    message = "";
    try
      evalc ("sparse_coding_demo (mixed, fullfile (locked, 'b.png'), 3)");
    catch err
      message = err.message;
    end_try_catch
    refused = strncmp (message, ["sparse_coding_demo: PNG: the folder " locked " is not writable"],
                       numel (locked) + 52);
    printf ("%-62s %s\n", "a folder that is not writable", merge (refused, "refused",
                                                                ["FAILED: '" message "'"]));
    ok = ok && refused;
  elseif (fid >= 0)
    fclose (fid);
    delete (fullfile (locked, "probe"));
    printf ("%-62s %s\n", "a folder that is not writable",
            "not tried: permissions do not bind here");
  endif
  system (sprintf ("chmod u+w '%s'", locked));
  exit (! ok);
endfunction
