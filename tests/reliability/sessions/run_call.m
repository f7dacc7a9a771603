## ok = run_call (row)
## Makes one call of a toolbox_calls row and tells whether it ended as the row says.

## SPDX-License-Identifier: BSD-3-Clause
function ok = run_call (row)
  [~, f, nout, args, id] = row{:};
  try
    switch (nout)
      case 0
        f (args{:});
      case 1
        r = f (args{:});
      case 2
        [r1, r2] = f (args{:});
      otherwise
        [r1, r2, r3, r4] = f (args{:});
    endswitch
    ok = isempty (id);
  catch err
    ok = strcmp (err.identifier, id) || (isempty (err.identifier) && strcmp (id, "(plain)"));
  end_try_catch
endfunction
