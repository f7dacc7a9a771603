## run_toolbox_tests (ROOT)
## Runs the %! blocks of every .m file in the module folders below ROOT, prints one
## "N passed, N failed, N skipped" line and exits non-zero when a test failed or none ran.
function run_toolbox_tests (root)
  npass = 0; nfail = 0; nskip = 0;
  files = {};
  for module = {"host", "coefsolve", "bulkpivot", "forest", "reliability"}
    found = dir (fullfile (root, module{1}, "*.m"));
    files = [files, cellfun(@(f) fullfile (root, module{1}, f), {found.name}, "UniformOutput", false)];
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
