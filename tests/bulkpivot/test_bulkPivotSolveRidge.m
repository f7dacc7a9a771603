## In-Octave tests of the built bulkPivotSolveRidge module: errors and their order,
## the conversions of the scalars, and results bit for bit against a plain m-code scan.

## SPDX-License-Identifier: BSD-3-Clause

%!shared rhs, G, d, args
%! rhs = single ([0.9 0; -0.4 0.35; 0.2 -1.25]);
%! G = single ([1 0.2 -0.1; 0.2 1 0.3; -0.1 0.3 1]);
%! d = single ([1; 1.5; 0.75]);
%! args = {rhs, G, d, 3, 2, [], 0.1, 20, 0.01};

## The descent one index at a time, every single-precision step as plain m-code.
%!function code = plain_descent (rhs, G, d, K, N, l1, max_iter, ridge)
%!  l1 = single (l1);
%!  ridge = single (ridge);
%!  code = zeros (K, N, "single");
%!  for j = 1:N
%!    x = zeros (K, 1, "single");
%!    c = rhs(:, j);
%!    iter = 0;
%!    while (max_iter >= 1)
%!      a = zeros (K, 1, "single");
%!      for k = 1:K
%!        den = ridge * single (2) + d(k);
%!        if (c(k) > l1)
%!          a(k) = (c(k) - l1) / den;
%!        elseif (c(k) < -l1)
%!          a(k) = (c(k) + l1) / den;
%!        endif
%!      endfor
%!      best = single (-1);
%!      o = 0;
%!      for k = 1:K
%!        s = a(k) + x(k);
%!        q = single ((double (d(k)) * 0.5 + double (ridge)) * double (s));
%!        drop = (abs (x(k)) - abs (a(k))) * l1 + (q - c(k)) * (x(k) - a(k));
%!        if (drop < 0)
%!          drop = single (1e-20);
%!        endif
%!        if (drop > best)
%!          best = drop;
%!          o = k;
%!        endif
%!      endfor
%!      if (o == 0)
%!        break;
%!      endif
%!      step = a(o) - x(o);
%!      others = [1:o-1, o+1:K];
%!      c(others) = c(others) - step * G(others, o);
%!      x(o) = a(o);
%!      if (double (best) < 1e-5)
%!        break;
%!      endif
%!      iter += 1;
%!      if (iter >= max_iter)
%!        break;
%!      endif
%!    endwhile
%!    code(:, j) = x;
%!  endfor
%!endfunction

%!error id=bulkPivotSolve:nlhs
%! ## a call without an output variable is refused
%! bulkPivotSolveRidge (args{:});
%!error <One output required\.>
%! ## two outputs are refused with the given text
%! [a, b] = bulkPivotSolveRidge (args{:});
%!error id=bulkPivotSolve:nrhs
%! ## eight inputs are refused
%! x = bulkPivotSolveRidge (args{1:8});
%!error <Nine inputs required\.>
%! ## ten inputs are refused
%! x = bulkPivotSolveRidge (args{:}, 1);
%!error id=bulkPivotSolve:nlhs
%! ## wrong in both counts: the output count is reported
%! bulkPivotSolveRidge (args{1:8});

%!error <input 1 \(rhs\) must be a real, full single array; it is a 3x2 double array>
%! ## the arrays must be single
%! x = bulkPivotSolveRidge (double (rhs), args{2:end});
%!error id=bulkPivotSolve:notSingle
%! ## complex arrays are refused
%! x = bulkPivotSolveRidge (rhs, complex (G), args{3:end});
%!error id=bulkPivotSolve:notScalar
%! ## a count given as text is refused
%! x = bulkPivotSolveRidge (args{1:3}, "3", args{5:end});
%!error id=bulkPivotSolve:notScalar
%! ## a weight given as a vector is refused
%! x = bulkPivotSolveRidge (args{1:6}, [0.1 0.2], args{8:9});
%!error <input 8 \(max_iter\) must not be NaN>
%! ## NaN has no integer value
%! x = bulkPivotSolveRidge (args{1:7}, NaN, args{9});
%!error <input 4 \(K\) must not be negative; it is -1>
%! ## negative counts are refused
%! x = bulkPivotSolveRidge (args{1:3}, -1.5, args{5:end});
%!error <input 2 \(gram\) must hold at least K\*K = 16 elements; it holds 9>
%! ## the arrays must hold what K and N ask for
%! x = bulkPivotSolveRidge (single ([rhs; 0 0]), G, [d; 1], 4, args{5:end});
%!error id=bulkPivotSolve:tooSmall
%! ## a K of Inf saturates and is refused by the size checks
%! x = bulkPivotSolveRidge (args{1:3}, Inf, args{5:end});

%!test
%! ## the result is K-by-N single, and K and N truncate toward zero
%! x = bulkPivotSolveRidge (args{:});
%! assert (class (x), "single");
%! assert (size (x), [3 2]);
%! assert (bulkPivotSolveRidge (args{1:3}, 3.7, 2.9, args{6:end}), x);
%! assert (size (bulkPivotSolveRidge (args{1:3}, 3, 0.9, args{6:end})), [3 0]);

%!test
%! ## weights are used as their nearest single: 0.5 - 1e-12 becomes 0.5, which a
%! ## coordinate of exactly 0.5 does not exceed
%! half = single ([0.5; 0.5; 0.5]);
%! x = bulkPivotSolveRidge (half, G, d, 3, 1, [], 0.5 - 1e-12, 20, 0);
%! assert (x, zeros (3, 1, "single"));
%! w = bulkPivotSolveRidge (args{1:6}, 0.1, args{8}, double (single (0.01)));
%! assert (bulkPivotSolveRidge (args{:}), w);

%!test
%! ## input 6 has no effect on the result
%! x = bulkPivotSolveRidge (args{:});
%! for six = {"text", {1, 2}, single(ones (40)), NaN, @sin}
%!   assert (bulkPivotSolveRidge (args{1:5}, six{1}, args{7:9}), x);
%! endfor

%!test
%! ## max_iter of 0 or less gives zeros; Inf means no practical limit
%! for m = [0, -3, 0.99, -Inf]
%!   assert (bulkPivotSolveRidge (args{1:7}, m, args{9}), zeros (3, 2, "single"));
%! endfor
%! assert (bulkPivotSolveRidge (args{1:7}, Inf, args{9}),
%!         bulkPivotSolveRidge (args{1:7}, 1e6, args{9}));

%!test
%! ## max_iter of 1 moves one coordinate per column, to its candidate
%! x = bulkPivotSolveRidge (args{1:7}, 1, args{9});
%! assert (sum (x != 0), [1 1]);
%! assert (typecast (x(:), "uint32"),
%!         typecast (plain_descent (rhs, G, d, 3, 2, 0.1, 1, 0.01)(:), "uint32"));

%!test
%! ## bit for bit the plain scan on seeded problems, ties and NaNs included
%! rand ("state", 42);
%! levels = single ([-1 -0.5 0 0.5 1]);
%! for trial = 1:12
%!   K = 3 + mod (trial, 6);
%!   N = 3;
%!   if (mod (trial, 2))
%!     r = levels(randi (5, K, N));
%!     g = levels(randi (5, K, K)) / 4;
%!   else
%!     r = single (2 * rand (K, N) - 1);
%!     g = single ((2 * rand (K, K) - 1) / 4);
%!   endif
%!   g = triu (g) + triu (g, 1)';
%!   dg = single (0.5 + rand (K, 1));
%!   if (mod (trial, 3) == 0)
%!     r(randi (K * N)) = NaN;
%!     g(randi (K * K)) = NaN;
%!   endif
%!   l1 = [0 0.05 0.25](1 + mod (trial, 3));
%!   ridge = [0 0.005](1 + mod (trial, 2));
%!   x = bulkPivotSolveRidge (r, g, dg, K, N, [], l1, 200, ridge);
%!   ref = plain_descent (r, g, dg, K, N, l1, 200, ridge);
%!   assert (typecast (x(:), "uint32"), typecast (ref(:), "uint32"));
%! endfor

%!test
%! ## the example of the help text runs and finds the two atoms
%! randn ("state", 7);
%! D = randn (16, 32);  D = D ./ sqrt (sum (D .^ 2));
%! x = zeros (32, 1);  x([3 17]) = [1; -0.5];
%! G = single (D' * D);
%! rhs = single (D' * (D * x));
%! code = bulkPivotSolveRidge (rhs, G, diag (G), 32, 1, [], 0.01, 100, 0.001);
%! assert (find (abs (code) > 0.1)', [3 17]);

%!test
%! ## the code does not depend on the thread count, bit for bit
%! rand ("seed", 5);
%! K = 32;  N = 3000;
%! r = single (rand (K, N) - 0.5);
%! g = single (0.1 * (rand (K) - 0.5));  g = triu (g, 1) + triu (g, 1)';
%! old = getenv ("TOOLBOX_THREADS");
%! unwind_protect
%!   setenv ("TOOLBOX_THREADS", "1");
%!   one = bulkPivotSolveRidge (r, g, ones (K, 1, "single"), K, N, [], 0.05, 20, 0.005);
%!   setenv ("TOOLBOX_THREADS", "4");
%!   several = bulkPivotSolveRidge (r, g, ones (K, 1, "single"), K, N, [], 0.05, 20, 0.005);
%! unwind_protect_cleanup
%!   if (isempty (old))
%!     unsetenv ("TOOLBOX_THREADS");
%!   else
%!     setenv ("TOOLBOX_THREADS", old);
%!   endif
%! end_unwind_protect
%! assert (typecast (several(:), "uint32"), typecast (one(:), "uint32"));
%! assert (nnz (one) > N);
