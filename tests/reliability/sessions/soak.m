## soak (calls_per_module)
## Calls each module CALLS_PER_MODULE times, cycling through its valid calls and every
## error path, and prints the resident memory of the session before and after each
## module's run. Exits non-zero when a call ends otherwise than expected or the resident
## memory grows by more than 4 MiB over one module's run (40 bytes a call at 100,000).

## SPDX-License-Identifier: BSD-3-Clause
function soak (calls_per_module)
  calls = toolbox_calls ();
  modules = unique (calls(:, 1), "stable");
  failed = false;
  for m = 1:numel (modules)
    rows_of = calls(strcmp (calls(:, 1), modules{m}), :);
    n = rows (rows_of);
    ## A first pass loads the module and lets Octave's own caches settle.
    for i = 1:1000
      run_call (rows_of(mod (i - 1, n) + 1, :));
    endfor
    before = resident_kib ();
    wrong = 0;
    tic;
    for i = 1:calls_per_module
      wrong += ! run_call (rows_of(mod (i - 1, n) + 1, :));
    endfor
    seconds = toc;
    after = resident_kib ();
    grew = after - before > 4096;
    failed = failed || grew || wrong > 0;
    printf ("%-20s %7d calls (%d kinds) in %5.1f s: resident %6d KiB -> %6d KiB (%+d KiB)%s%s\n",
            modules{m}, calls_per_module, n, seconds, before, after, after - before,
            ifelse_text (grew, ", GREW", ""), ifelse_text (wrong > 0, sprintf (", %d unexpected", wrong), ""));
  endfor
  exit (failed);
endfunction

function kib = resident_kib ()
  status = fileread ("/proc/self/status");
  kib = str2double (regexp (status, 'VmRSS:\s*(\d+)', "tokens", "once"){1});
endfunction

function t = ifelse_text (condition, yes, no)
  if (condition)
    t = yes;
  else
    t = no;
  endif
endfunction
