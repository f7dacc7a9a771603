## run_package_tests (TARBALL, WORK)
## Installs the Octave package TARBALL into a prefix below WORK, with a package list of
## its own (the machine's global list is left as it was), loads it, and checks the
## installed copy: every module is the installed one, its help reads as it should, and
## `pkg test` passes the in-Octave tests installed with it. Prints one summary line and exits
## non-zero on any failure.
function run_package_tests (tarball, work)
  if (exist (work, "dir"))
    confirm_recursive_rmdir (false, "local");
    rmdir (work, "s");
  endif
  mkdir (work);
  cd (work);
  global_list = pkg ("global_list");
  global_before = dir (global_list);

  pkg ("prefix", fullfile (work, "share"), fullfile (work, "lib"));
  pkg ("local_list", fullfile (work, "octave_packages"));
  pkg ("install", "-local", tarball);
  [~, name] = fileparts (tarball);
  name = regexprep (name, '-[^-]*$', '');   # NAME-VERSION.tar.gz
  pkg ("load", name);
  info = pkg ("list");
  installed = info{cellfun (@(p) strcmp (p.name, name), info)};
  arch = installed.archprefix;
  arch_dirs = dir (fullfile (arch, "*-*"));
  module_dir = fullfile (arch, arch_dirs(1).name);

  nfail = 0;
  modules = dir (fullfile (module_dir, "*.mex"));
  for k = 1:numel (modules)
    [~, module] = fileparts (modules(k).name);
    if (! strcmp (which (module), fullfile (module_dir, modules(k).name)))
      printf ("FAIL %s resolves to %s\n", module, which (module));
      nfail += 1;
    endif
  endfor
  if (numel (modules) < 4)
    printf ("FAIL %d modules installed\n", numel (modules));
    nfail += 1;
  endif
  nfail += check_help (module_dir);

  ## pkg test runs the %! blocks of every installed file; it reports, and always succeeds.
  report = evalc (sprintf ("pkg test %s", name));
  printf ("%s", report);
  npass = str2double (regexp (report, 'PASS\s+(\d+)', "tokens", "once"){1});
  failed = str2double (regexp (report, 'FAIL\s+(\d+)', "tokens", "once"){1});
  nfail += failed;

  global_after = dir (global_list);
  if (numel (global_before) != numel (global_after)
      || (! isempty (global_before) && global_before.datenum != global_after.datenum))
    printf ("FAIL the global package list %s changed\n", global_list);
    nfail += 1;
  endif
  printf ("installed %s: %d tests passed, %d failed\n", name, npass, nfail);
  exit (nfail > 0 || npass == 0);
endfunction
