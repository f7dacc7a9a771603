// SPDX-License-Identifier: BSD-3-Clause
// Octave 10 and later load a .mex file only when it exports the SOVERSION of the
// liboctmex it was built against under this name; Octave 11 also refuses one whose
// value differs from its own. mkoctfile --mex compiles the same definition into every
// module. The build adds this file only for an Octave that has liboctmex, with
// OCTAVE_MEX_SOVERSION taken from that Octave's library.
#ifndef OCTAVE_MEX_SOVERSION
#error "OCTAVE_MEX_SOVERSION must be the SOVERSION of the Octave's liboctmex"
#endif
extern "C" __attribute__((visibility("default"))) const int __octave_mex_soversion__ = OCTAVE_MEX_SOVERSION;
