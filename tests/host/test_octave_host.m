## In-Octave tests of how the modules meet the Octave they run in, on points where
## Octave's MEX interface changed between versions 7 and 11: the SOVERSION export that
## Octave 10 and later require (and that must stay internal), complex arrays in the
## separate storage the modules are built for, and scalars of every class read through
## the element size the host reports.

## SPDX-License-Identifier: BSD-3-Clause

%!test
%! ## every module is a MEX file that this Octave loads and runs, and none of the
%! ## symbols exported for the host (mexVersion, __octave_mex_soversion__) becomes a
%! ## function of the session
%! for name = {"coefsolve", "bulkPivotSolveRidge", "axisgrove_leafmap", "skewgrove_leafmap", ...
%!         "grove_proximity", "grove_neighbors"}
%!   assert (exist (name{1}), 3, name{1});
%!   assert (columns (which (name{1})) > 4 && strcmp (which (name{1})(end-3:end), ".mex"), name{1});
%! endfor
%! assert (axisgrove_leafmap (single ([0.2 0.7]), 1, {single([0 0 0.5 2 3, 1 0 0 0 0, 1 0 0 0 0])}),
%!         uint32 ([2; 3]));
%! assert (exist ("__octave_mex_soversion__"), 0);
%! assert (exist ("mexVersion"), 0);

%!test
%! ## complex arrays are refused at every array input, whether or not their imaginary
%! ## part is zero: the modules read separate real storage and never take it for data
%! t = single ([0 0 0.5 2 3, 1 0 0 0 0, 1 0 0 0 0]);
%! s = single ([0 1 1 -1 0 2 3, 1 0 0 0 0 0 0, 1 0 0 0 0 0 0]);
%! g = single (eye (2));
%! calls = {
%!   "coefsolve:notDouble",         @() coefsolve (complex (1, 0), 1, 1, 0, 1, 1, 1)
%!   "coefsolve:notDouble",         @() coefsolve (1, complex (1, 0), 1, 0, 1, 1, 1)
%!   "coefsolve:notDouble",         @() coefsolve (1, 1, 1i, 0, 1, 1, 1)
%!   "coefsolve:notScalar",         @() coefsolve (1, 1, 1, 0, complex (1, 0), 1, 1)
%!   "bulkPivotSolve:notSingle",    @() bulkPivotSolveRidge (complex (single ([1; 1])), g, diag (g), 2, 1, [], 0.1, 10, 0)
%!   "bulkPivotSolve:notSingle",    @() bulkPivotSolveRidge (single ([1; 1]), g, complex (diag (g)), 2, 1, [], 0.1, 10, 0)
%!   "bulkPivotSolve:notScalar",    @() bulkPivotSolveRidge (single ([1; 1]), g, diag (g), 2, 1, [], complex (0.1, 0), 10, 0)
%!   "axisgrove_leafmap:badData",   @() axisgrove_leafmap (complex (single ([0.2 0.7])), 1, {t})
%!   "skewgrove_leafmap:badData",   @() skewgrove_leafmap (complex (single ([1; 2])), 1, {s})
%!   "grove_proximity:notUint32",   @() grove_proximity (complex (uint32 ([1; 2])))
%!   "grove_neighbors:notUint32",   @() grove_neighbors (uint32 ([1; 2]), complex (uint32 ([1; 2])), 1)
%!   "grove_neighbors:notScalar",   @() grove_neighbors (uint32 ([1; 2]), uint32 ([1; 2]), complex (1, 0))
%! };
%! for k = 1:rows (calls)
%!   try
%!     y = calls{k, 2} ();
%!     error ("call %d succeeded", k);
%!   catch err
%!     assert (err.identifier, calls{k, 1}, sprintf ("call %d: %s", k, err.message));
%!   end_try_catch
%! endfor

%!test
%! ## a scalar input of any numeric class or logical reads as the same number
%! rhs = single ([1; -0.5; 0.25]);
%! G = single ([2 0.1 0; 0.1 2 0.2; 0 0.2 2]);
%! expected = bulkPivotSolveRidge (rhs, G, diag (G), 3, 1, [], 0.01, 100, 0.001);
%! for cls = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "single", "double"}
%!   k = cast (3, cls{1});
%!   assert (bulkPivotSolveRidge (rhs, G, diag (G), k, true, [], 0.01, cast (100, cls{1}), 0.001),
%!           expected, cls{1});
%! endfor
