## run_toolbox_tests (ROOT)
## Runs the %! blocks of every .m file in the test folders below ROOT of the modules of
## modules.txt (and of the host and the reliability tests), prints one
## "N passed, N failed, N skipped" line and exits non-zero when a test failed or none ran.

## SPDX-License-Identifier: BSD-3-Clause
function run_toolbox_tests (root)
  npass = 0; nfail = 0; nskip = 0;
  files = {};
  ## The module folders of the list, each once, between the host's tests and the
  ## reliability tests.
  listed = regexp (fileread (fullfile (root, "..", "modules.txt")), '(?m)^(\w+)\s+\w+\s', "tokens");
  folders = unique (cellfun (@(t) t{1}, listed, "UniformOutput", false), "stable");
  for folder = [{"host"}, folders, {"reliability"}]
    found = dir (fullfile (root, folder{1}, "*.m"));
    files = [files, cellfun(@(f) fullfile (root, folder{1}, f), {found.name}, "UniformOutput", false)];
  endfor
  for k = 1:numel (files)
    [p, n, xfail, xbug, skip, rtskip] = test (files{k}, "quiet", stdout);
    npass += p;
    nfail += n - p - xfail - xbug;
    nskip += skip + rtskip;
  endfor
  printf ("%d passed, %d failed, %d skipped\n", npass, nfail, nskip);
  exit (nfail > 0 || npass == 0);
endfunction
