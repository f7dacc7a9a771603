## nfail = check_help (FOLDER)
## Checks the help of every module NAME.mex in FOLDER as a user meets it: `help NAME`
## prints a text that opens with an H1 line naming the module, shows the calling form,
## has Inputs, Output(s), Errors, Example and See also sections, and its example runs
## as written. Prints one line per module and returns the number of failures.

## SPDX-License-Identifier: BSD-3-Clause
function nfail = check_help (folder)
  modules = dir (fullfile (folder, "*.mex"));
  nfail = 0;
  for k = 1:numel (modules)
    [~, name] = fileparts (modules(k).name);
    problem = help_problem (name);
    if (isempty (problem))
      printf ("ok   help %s\n", name);
    else
      printf ("FAIL help %s: %s\n", name, problem);
      nfail += 1;
    endif
  endfor
  if (isempty (modules))
    printf ("FAIL no modules in %s\n", folder);
    nfail = 1;
  endif
endfunction

function problem = help_problem (name)
  problem = "";
  text = evalc (sprintf ("help %s", name));
  lines = strsplit (get_help_text (name), "\n");
  if (isempty (strfind (text, lines{1})) || isempty (regexpi (lines{1}, ['\<' name '\>'], "once")))
    problem = "the first line does not name the module";
    return;
  endif
  if (isempty (regexp (text, ['\<' name ' *\('], "once")))
    problem = "no calling form";
    return;
  endif
  for section = {"Inputs", "Output", "Errors", "Example", "See also"}
    if (! any (strncmp (strtrim (lines), section{1}, numel (section{1}))))
      problem = ["no " section{1} " section"];
      return;
    endif
  endfor
  first = find (strncmp (strtrim (lines), "Example", 7), 1) + 1;
  last = find (strncmp (strtrim (lines), "See also", 8), 1) - 1;
  example = strjoin (lines(first:last), "\n");
  try
    run_example (example);
  catch err
    problem = ["the example fails: " err.message];
  end_try_catch
endfunction

## A workspace of its own, so the example sees nothing but what it makes.
function run_example (example)
  evalc (example);
endfunction
