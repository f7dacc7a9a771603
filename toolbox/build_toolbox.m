% BUILD_TOOLBOX  Compile every module of the toolbox with the host's own mex command.
%
%   build_toolbox ()
%   build_toolbox (OUTDIR)
%   build_toolbox (OUTDIR, ROOT)
%   MODULES = build_toolbox (...)
%
%   Builds coefsolve, bulkPivotSolveRidge, axisgrove_leafmap, skewgrove_leafmap,
%   grove_proximity and grove_neighbors from
%   the sources, without CMake, and copies each module's help file beside it. Afterwards
%   addpath (OUTDIR) makes the modules and their help available.
%
%   Inputs:
%     OUTDIR   char: folder that receives NAME.mex (NAME.mexa64, ... in MATLAB) and
%              NAME.m; created when missing. Default: build/toolbox below ROOT, where
%              the CMake build puts the modules too.
%     ROOT     char: top folder of the sources, holding modules.txt, host/, the module
%              folders, toolbox/ and cmake/. Default: the folder above this file.
%
%   Output:
%     MODULES  cell array of the names of the modules built, in build order.
%
%   The modules are those of ROOT/modules.txt: module NAME of folder FOLDER has its
%   gateway in FOLDER/NAME.cpp; the folder's .cpp files that define no mexFunction are
%   its numeric core, linked into each of its modules with the shared host sources. Results are fixed bit for bit by
%   the order and precision of every operation, so the flags forbid contraction into
%   fused multiply-adds and value-changing optimisations.
%
%   The flags that exact results need are those of ROOT/cmake/exact_flags.txt, which
%   the CMake build reads too. In Octave the other compiler flags come from mkoctfile,
%   and only mexFunction and mexVersion stay visible, with __octave_mex_soversion__ for
%   Octave 10 and later. The MATLAB branch (GCC, Clang or MinGW-w64; Microsoft's
%   compiler is refused) is written for MATLAB's mex but untested: MATLAB is not
%   available where this toolbox is built and tested.
%
%   Errors:
%     build_toolbox:noModule  modules.txt names a module whose gateway is missing
%     build_toolbox:compiler  MATLAB's mex is set to Microsoft's compiler
%     a compiler or linker failure stops the build with the mex command's message.
%
%   Example:
%     outdir = fullfile (tempdir, 'sparse_toolbox');
%     build_toolbox (outdir);
%     addpath (outdir);
%     help coefsolve
%
%   See also mex, coefsolve, bulkPivotSolveRidge, axisgrove_leafmap, skewgrove_leafmap,
%   grove_proximity, grove_neighbors.

% SPDX-License-Identifier: BSD-3-Clause

% Written in the language common to Octave and MATLAB: % comments, end, fprintf and
% char vectors in single quotes.
function modules = build_toolbox (outdir, root)
  if nargin < 2
    root = fileparts (fileparts (mfilename ('fullpath')));
  end
  if nargin < 1
    outdir = fullfile (root, 'build', 'toolbox');
  end
  in_octave = exist ('OCTAVE_VERSION', 'builtin') > 0;
  if ~exist (outdir, 'dir')
    mkdir (outdir);
  end
  outdir = absolute_folder (outdir);
  root = absolute_folder (root);

  host = fullfile (root, 'host');
  % The embedded host stands in for a real one in C++ tests only; the version export
  % is Linux's.
  % mexsoversion.cpp is CMake's: the host's mex adds that definition itself.
  shared = cpp_files (host, {'embedded_host.cpp', 'embedded_host_errors.cpp', 'mexversion.cpp', ...
                             'mexsoversion.cpp'});
  if isunix () && ~ismac ()
    shared{end+1} = fullfile (host, 'mexversion.cpp');
  end

  % mex leaves object files in the current folder; those of different modules must
  % not meet, nor litter the caller's folder.
  work = tempname ();
  mkdir (work);
  here = pwd ();
  cleanup = onCleanup (@() leave_work (here, work, in_octave));
  cd (work);

  exact = exact_flags (fullfile (root, 'cmake', 'exact_flags.txt'));
  modules = {};
  listed = module_list (fullfile (root, 'modules.txt'));
  for m = 1:size (listed, 1)
    folder = fullfile (root, listed{m, 1});
    name = listed{m, 2};
    gateway = fullfile (folder, [name '.cpp']);
    if ~exist (gateway, 'file')
      error ('build_toolbox:noModule', 'modules.txt names %s, but %s does not exist', name, gateway);
    end
    sources = cpp_files (folder, {});
    core = sources(~cellfun (@defines_entry, sources));
    fprintf ('build_toolbox: %s\n', name);
    files = [{gateway}, core, shared];
    if in_octave
      build_in_octave (name, files, {host, folder}, root, outdir, exact);
    else
      build_in_matlab (name, files, {host, folder}, outdir, exact);
    end
    help_file = fullfile (root, 'toolbox', [name '.m']);
    if exist (help_file, 'file')
      copyfile (help_file, outdir);
    end
    modules{end+1} = name;
  end
end

% The module list: one row {folder, name} a module, in the list's order.
function listed = module_list (file)
  listed = cell (0, 2);
  lines = regexp (fileread (file), '\r?\n', 'split');
  for k = 1:numel (lines)
    fields = regexp (lines{k}, '^(\w+)\s+(\w+)\s', 'tokens', 'once');
    if ~isempty (fields)
      listed(end+1, :) = fields;
    end
  end
end

% The flags that exact results need on this platform, from cmake/exact_flags.txt.
function flags = exact_flags (file)
  flags = '';
  lines = regexp (fileread (file), '\r?\n', 'split');
  for k = 1:numel (lines)
    fields = regexp (lines{k}, '^(\w+):\s*(.*)$', 'tokens', 'once');
    if ~isempty (fields) && (strcmp (fields{1}, 'all') ...
                             || (strcmp (fields{1}, 'win64') && ispc () && ~isempty (strfind (computer (), '64'))))
      flags = strtrim ([flags ' ' fields{2}]);
    end
  end
end

function build_in_octave (name, files, includes, root, outdir, exact)
  % mkoctfile takes its compiler flags from the environment when they are set there.
  flags = [mkoctfile('-p', 'CXXFLAGS') ' -std=c++17 -O3 -DNDEBUG ' exact ...
           ' -fvisibility=hidden -fvisibility-inlines-hidden'];
  old_flags = getenv ('CXXFLAGS');
  setenv ('CXXFLAGS', flags);
  restore = onCleanup (@() setenv ('CXXFLAGS', old_flags));
  % Octave 10 and later load only modules that export the SOVERSION of their liboctmex
  % as __octave_mex_soversion__. Their mex (mkoctfile --mex) compiles that definition
  % into every module itself; the version script must keep it visible.
  exports = 'mex_exports.map';
  if has_liboctmex ()
    exports = 'mex_exports_soversion.map';
  end
  args = [{'-o', fullfile(outdir, [name '.mex'])}, strcat('-I', includes), files];
  if isunix () && ~ismac ()
    args{end+1} = ['-Wl,--version-script=' fullfile(root, 'cmake', exports)];
  end
  mex (args{:});
end

function build_in_matlab (name, files, includes, outdir, exact)
  % The sources use GCC builtins and GCC's floating-point flags: on Windows they build
  % with MinGW-w64, not with Microsoft's compiler.
  compiler = mex.getCompilerConfigurations ('C++', 'Selected');
  if ~isempty (compiler) && ~isempty (strfind (lower (compiler(1).Manufacturer), 'microsoft'))
    error ('build_toolbox:compiler', ['build_toolbox: Microsoft''s compiler cannot build the toolbox; ' ...
           'select MinGW-w64 (the MATLAB Support for MinGW-w64 C/C++ Compiler) ' ...
           'with mex -setup C++ and run build_toolbox again']);
  end
  flags = {['CXXFLAGS=$CXXFLAGS -std=c++17 ' exact], 'CXXOPTIMFLAGS=-O3 -DNDEBUG'};
  args = [{'-outdir', outdir, '-output', name}, strcat('-I', includes), flags, files];
  mex (args{:});
end

function yes = has_liboctmex ()
  yes = exist (fullfile (strtrim (mkoctfile ('-p', 'OCTLIBDIR')), 'liboctmex.so'), 'file') > 0;
end

function files = cpp_files (folder, excluded)
  found = dir (fullfile (folder, '*.cpp'));
  names = sort ({found.name});
  names = names(~ismember (names, excluded));
  files = cellfun (@(n) fullfile (folder, n), names, 'UniformOutput', false);
end

function yes = defines_entry (file)
  yes = ~isempty (regexp (fileread (file), 'void\s+mexFunction\s*\(', 'once'));
end

function folder = absolute_folder (folder)
  here = pwd ();
  cd (folder);
  folder = pwd ();
  cd (here);
end

function leave_work (here, work, in_octave)
  cd (here);
  if in_octave
    confirm_recursive_rmdir (false, 'local');
  end
  rmdir (work, 's');
end
