## run_package_tests (TARBALL, WORK)
## Installs the Octave package TARBALL into a prefix below WORK, with a package list of
## its own (the machine's global list is left as it was), loads it, and checks the
## installed copy: every module is the installed one, its help reads as it should, the
## licence, the package description and the forest importer are installed, and `pkg test`
## passes the in-Octave tests installed with it. Prints one summary line and exits
## non-zero on any failure.

## SPDX-License-Identifier: BSD-3-Clause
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
  nfail += check_package_files (name, installed.dir);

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

## The licence and description as pkg keeps them, and the importer where the help of
## axisgrove_leafmap says it is, found the way that help finds it.
function nfail = check_package_files (name, dir)
  nfail = 0;
  copying = fileread (fullfile (dir, "packinfo", "COPYING"));
  if (isempty (strfind (copying, "BSD 3-Clause License"))
      || isempty (strfind (copying, "Neither the name of the copyright holder")))
    printf ("FAIL the installed COPYING is not the BSD 3-Clause licence\n");
    nfail += 1;
  endif
  description = fileread (fullfile (dir, "packinfo", "DESCRIPTION"));
  if (isempty (regexp (description, '(^|\n)License: BSD-3-Clause\n', "once")))
    printf ("FAIL the installed DESCRIPTION has no License: BSD-3-Clause line\n");
    nfail += 1;
  endif
  if (! exist (fullfile (dir, "packinfo", "NEWS"), "file"))
    printf ("FAIL no NEWS installed\n");
    nfail += 1;
  endif
  info = pkg ("list", name);
  importer = fullfile (info{1}.dir, "import_forest.py");
  if (! exist (importer, "file"))
    printf ("FAIL the importer is not installed at %s\n", importer);
    nfail += 1;
  elseif (exist ("/usr/bin/python3", "file"))
    [status, text] = system (sprintf ("/usr/bin/python3 '%s' --help", importer));
    if (status != 0 || isempty (strfind (text, "usage:")))
      printf ("FAIL the installed importer does not run: %s\n", text);
      nfail += 1;
    endif
  endif
endfunction
