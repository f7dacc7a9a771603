## Solves a batch of noisy sparse signals with coefsolve and prints the totals.
randn ("seed", 42);
L = 64; M = 128; N = 50;
A = randn (L, M);
A = A ./ sqrt (sum (A .^ 2));
truth = zeros (M, N);
for i = 1:N
  truth(randperm (M, 4), i) = 2 * randn (4, 1);
endfor
X = A * truth + 0.01 * randn (L, N);

tic;
[S, iterations, fcount, gcount] = coefsolve (A, X, zeros (M, N), 0, 100, 2.2, 0.316, 0.01);
seconds = toc;

printf ("coefsolve: %d signals of length %d over %d basis vectors in %.3f s\n", N, L, M, seconds);
printf ("  iterations %d, energy evaluations %d, gradient evaluations %d\n", iterations, fcount, gcount);
printf ("  relative residual %.4f\n", norm (A * S - X, "fro") / norm (X, "fro"));
