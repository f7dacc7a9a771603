## In-Octave tests of the built coefsolve module.

## SPDX-License-Identifier: BSD-3-Clause

%!shared A, X, S0, E
%! randn ("seed", 11);
%! A = randn (12, 20); A = A ./ sqrt (sum (A .^ 2));
%! X = randn (12, 4);
%! S0 = zeros (20, 4);
%! ## the energy of one column, in double
%! E = @(s, x, lam, bet, sig) lam / 2 * (sum ((A * s - x) .^ 2) - sum (x .^ 2)) + bet * sum (log ((s / sig) .^ 2 + 1));

%!test
%! ## the solve lowers every column's energy below its start, in single-precision values
%! [S, it, fc, gc] = coefsolve (A, X, S0, 0, 100, 2.2, 0.316, 0.01);
%! assert (size (S), [20, 4]);
%! assert (double (single (S)), S);
%! for i = 1:4
%!   assert (E (S(:,i), X(:,i), 100, 2.2, 0.316) < E (S0(:,i), X(:,i), 100, 2.2, 0.316));
%! endfor
%! assert (it >= 4 && it <= 40);
%! assert (fc > it && gc >= it);

%!test
%! ## seven inputs default the rest; twelve given as the defaults, and a thirteenth, change nothing
%! S7 = coefsolve (A, X, S0, 1, 100, 2.2, 0.316);
%! assert (coefsolve (A, X, S0, 1, 100, 2.2, 0.316, 0.1, 100, 0, 0, 0.5), S7);
%! assert (coefsolve (A, X, S0, 1, 100, 2.2, 0.316, 0.1, -5, 0, 0, 0.5, "ignored"), S7);

%!test
%! ## the penalty choice and the switches are truncated toward zero
%! assert (coefsolve (A, X, S0, 1.9, 100, 2.2, 0.316), coefsolve (A, X, S0, 1, 100, 2.2, 0.316));
%! assert (coefsolve (A, X, S0, -0.5, 100, 2.2, 0.316), coefsolve (A, X, S0, 0, 100, 2.2, 0.316));
%! assert (coefsolve (A, X, S0, 2, 100, 2.2, 0.316, 0.1, 100, 0.5, 0.5),
%!         coefsolve (A, X, S0, 2, 100, 2.2, 0.316));

%!test
%! ## the tolerance reaches the minimizer as a float
%! assert (coefsolve (A, X, S0, 0, 100, 2.2, 0.316, 0.1),
%!         coefsolve (A, X, S0, 0, 100, 2.2, 0.316, double (single (0.1))));

%!test
%! ## equal columns with equal starts give equal results
%! S = coefsolve (A, [X(:,2), X(:,2)], zeros (20, 2), 2, 100, 2.2, 0.316);
%! assert (S(:,1), S(:,2));

%!test
%! ## no signals: an M-by-0 result and zero totals
%! [S, it, fc, gc] = coefsolve (A, zeros (12, 0), zeros (20, 0), 0, 100, 2.2, 0.316);
%! assert (size (S), [20, 0]);
%! assert ([it, fc, gc], [0, 0, 0]);

%!test
%! ## logical and integer scalars are accepted as numbers
%! assert (coefsolve (A, X, S0, true, int8 (100), 2.2, 0.316), coefsolve (A, X, S0, 1, 100, 2.2, 0.316));

%!error <cgf requires at least 7 input arguments> coefsolve (1, 1, 1, 0, 1, 1)
%!error <cgf requires at least 7 input arguments> s = coefsolve (1, 1, 1, 0, 1, 1);
%!error <cgf requires 1 output argument> coefsolve (1, 1, 1, 0, 1, 1, 1)
## a fifth output is never set; Octave's refusal has no identifier and its own wording
%!error [a, b, c, d, e] = coefsolve (1, 1, 1, 0, 1, 1, 1);

## refusals name the input and what was expected
%!error id=coefsolve:notDouble s = coefsolve (single (1), 1, 1, 0, 1, 1, 1);
%!error <input 2 \(signals\) must be a real, full double array; it is a 1x1 complex double> s = coefsolve (1, 1i, 1, 0, 1, 1, 1);
%!error <input 3 \(starting coefficients\) must be a real, full double array; it is a 1x1 sparse double> s = coefsolve (1, 1, sparse (1), 0, 1, 1, 1);
%!error <input 2 \(signals\) must have at least 3 rows> s = coefsolve (ones (3, 2), ones (2, 1), ones (2, 1), 0, 1, 1, 1);
%!error <input 3 \(starting coefficients\) must hold at least 4 values> s = coefsolve (ones (3, 2), ones (3, 2), ones (3, 1), 0, 1, 1, 1);
%!error <input 6 \(beta\) must be a real numeric or logical scalar> s = coefsolve (1, 1, 1, 0, 1, [1 2], 1);
%!error <input 8 \(tolerance\) must be a real numeric or logical scalar> s = coefsolve (1, 1, 1, 0, 1, 1, 1, "a");
%!error <input 11 \(progress switch\) must not be NaN> s = coefsolve (1, 1, 1, 0, 1, 1, 1, 0.1, 100, 0, NaN);
%!error id=coefsolve:isNaN s = coefsolve (1, 1, 1, NaN, 1, 1, 1);

%!test
%! ## an invalid penalty choice is refused, even with nothing to solve, and the host lives on
%! for choice = [3, -1, 1e10, Inf]
%!   try
%!     s = coefsolve (1, zeros (1, 0), zeros (1, 0), choice, 1, 1, 1);
%!     error ("no error");
%!   catch err
%!     assert (err.identifier, "coefsolve:penalty");
%!     assert (err.message, "coefsolve: Error: sparsity function is not properly specified!");
%!   end_try_catch
%! endfor
%! assert (size (coefsolve (A, X, S0, 0, 100, 2.2, 0.316)), [20, 4]);

%!test
%! ## a work array that cannot be had ends the call with the report's message; the next call works
%! try
%!   s = coefsolve (zeros (1, 200000), zeros (1, 1), zeros (200000, 1), 0, 1, 1, 1);
%!   error ("no error");
%! catch err
%!   assert (err.identifier, "coefsolve:fatal");
%!   assert (err.message, "coefsolve: allocation failure in init_global_arrays()");
%! end_try_catch
%! assert (size (coefsolve (A, X, S0, 0, 100, 2.2, 0.316)), [20, 4]);

%!test
%! ## result lines go to standard output and counters to standard error, one per column
%! dir = fileparts (which ("coefsolve"));
%! script = sprintf ("addpath ('%s'); s = coefsolve (eye (3), ones (3, 2), zeros (3, 2), 0, 1, 1, 1, 0.1, 100, 1, 1);", dir);
%! [status, out] = system (sprintf ("%s --no-gui --no-history --norc --eval \"%s\" 2>/dev/null",
%!                                  fullfile (OCTAVE_HOME, "bin", "octave-cli"), script));
%! assert (status, 0);
%! assert (numel (strfind (out, "fret=")), 2);
%! assert (! isempty (regexp (out, "^\nfret=-?[0-9.]+  niters=[0-9]+  fcount=[0-9]+  gcount=[0-9]+\n")));
%! [status, err] = system (sprintf ("%s --no-gui --no-history --norc --eval \"%s\" 2>&1 >/dev/null",
%!                                  fullfile (OCTAVE_HOME, "bin", "octave-cli"), script));
%! assert (err, "\r1\r2");

%!test
%! ## the thread count (TOOLBOX_THREADS, read at each call) changes no bit of the results or totals
%! randn ("seed", 5);
%! B = randn (32, 64); B = B ./ sqrt (sum (B .^ 2));
%! Y = randn (32, 601);
%! Z = zeros (64, 601); Z(:, 3:7:end) = 0.2 * randn (64, numel (3:7:601));
%! old = getenv ("TOOLBOX_THREADS");
%! unwind_protect
%!   setenv ("TOOLBOX_THREADS", "1");
%!   [S1, it1, fc1, gc1] = coefsolve (B, Y, Z, 1, 100, 2.2, 0.316, 0.01);
%!   for n = {"2", "3", "8", ""}
%!     setenv ("TOOLBOX_THREADS", n{1});
%!     [S, it, fc, gc] = coefsolve (B, Y, Z, 1, 100, 2.2, 0.316, 0.01);
%!     assert (typecast (S(:), "uint64"), typecast (S1(:), "uint64"));
%!     assert ([it, fc, gc], [it1, fc1, gc1]);
%!   endfor
%! unwind_protect_cleanup
%!   if (isempty (old))
%!     unsetenv ("TOOLBOX_THREADS");
%!   else
%!     setenv ("TOOLBOX_THREADS", old);
%!   endif
%! end_unwind_protect

%!test
%! ## with several threads the console text and its order are those of one thread, a failing column's report included
%! dir = fileparts (which ("coefsolve"));
%! ## lambda 0 and a negative beta: column 150 starts away from zero and never settles in Brent
%! script = sprintf (["addpath ('%s'); randn ('seed', 2); A = randn (32, 64); X = randn (32, 400); " ...
%!                    "S0 = zeros (64, 400); S0(:, 150) = 0.3; s = coefsolve (A, X, S0, 0, 100, 2.2, 0.316, 0.1, 100, 1, 1); " ...
%!                    "try, s = coefsolve (A, X, S0, 0, 0, -1, 0.316, 0.1, 100, 1, 1); catch err, disp (err.message); end"], dir);
%! octave = fullfile (OCTAVE_HOME, "bin", "octave-cli");
%! texts = {};
%! for n = {"1", "4"}
%!   [status, text] = system (sprintf ("TOOLBOX_THREADS=%s %s --no-gui --no-history --norc --eval \"%s\" 2>&1",
%!                                     n{1}, octave, script));
%!   assert (status, 0);
%!   texts{end+1} = text;
%! endfor
%! assert (texts{2}, texts{1});
%! assert (numel (strfind (texts{1}, "fret=")), 400 + 149);
%! assert (numel (strfind (texts{1}, "Tarvik run-time error...")), 1);
%! assert (! isempty (strfind (texts{1}, "\r150Tarvik run-time error...\nToo many iterations in brent\n...now exiting to system...\n")));
%! assert (! isempty (strfind (texts{1}, "coefsolve: Too many iterations in brent")));
