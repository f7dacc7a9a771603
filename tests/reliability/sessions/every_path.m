## every_path (rounds)
## Calls every module on valid inputs and along every error path, ROUNDS times over;
## exits non-zero when a call ends otherwise than expected.

## SPDX-License-Identifier: BSD-3-Clause
function every_path (rounds)
  calls = toolbox_calls ();
  wrong = 0;
  for round = 1:rounds
    for k = 1:rows (calls)
      if (! run_call (calls(k, :)))
        wrong++;
        printf ("unexpected end of call %d of %s\n", k, calls{k, 1});
      endif
    endfor
  endfor
  printf ("%d calls, %d unexpected\n", rounds * rows (calls), wrong);
  exit (wrong > 0);
endfunction
