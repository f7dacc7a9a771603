function work = interrupt_work (name, seconds)
  % WORK = interrupt_work (NAME, SECONDS): the work (see module_call) of a call of module
  % NAME that takes about SECONDS on this machine at the session's thread count, so that
  % an interrupt sent into it lands while it runs, however fast the machine or the module.

  % SPDX-License-Identifier: BSD-3-Clause
  if any (strcmp (name, {"axisgrove_leafmap", "skewgrove_leafmap", "axisgrove_leafmap_chains"}))
    work = 1e5;
    most = 1e7;  % sample-trees: 4 bytes of output each, and the interrupted call does ten times as many
  elseif strcmp (name, "grove_proximity")
    work = 1e4;
    most = 1e7;  % output values of 4 bytes, and the interrupted call does ten times as many
  else
    work = 100;
    most = 2e6;
  end
  for round = 1:20
    f = module_call (name, work);
    tic;
    out = f ();
    t = toc;
    if t >= 0.2 || work >= most
      break;
    end
    work = work * 4;
  end
  work = min (most, ceil (work * seconds / max (t, 1e-3)));
end
