function check_unload (rounds, warmup)
  % check_unload (ROUNDS, WARMUP): ROUNDS rounds of a call of every module and then
  % clear all, which unloads the modules. After the first WARMUP rounds, the thread count
  % of the process must stay as it is and its resident memory flat: no worker outlives
  % its call or its module, and nothing is left behind. Prints a passed/failed line and
  % exits with its status.
  %
  % clear all empties this function's workspace too, so what outlasts a round is kept in
  % the environment.

  % SPDX-License-Identifier: BSD-3-Clause
  setenv ("UNLOAD_ROUNDS", sprintf ("%d %d", rounds, warmup));
  for round = 1:rounds
    counts = sscanf (getenv ("UNLOAD_ROUNDS"), "%d");
    if round == counts(2) + 1
      [threads, rss_kb] = resting_counts (Inf);
      setenv ("UNLOAD_BEFORE", sprintf ("%d %d", threads, rss_kb));
    end
    unload_round ();
    clear all
  end
  counts = sscanf (getenv ("UNLOAD_ROUNDS"), "%d");
  before = sscanf (getenv ("UNLOAD_BEFORE"), "%d");
  [threads, rss_kb] = resting_counts (before(1));
  grown_mb = (rss_kb - before(2)) / 1024;
  printf ("after %d rounds of calls and clear all: %d threads (%d after round %d), resident %.1f MB (%+.1f MB since)\n",
          counts(1), threads, before(1), counts(2), rss_kb / 1024, grown_mb);
  % Memory lost per round would show as counts(1) times its size; a few MB is the host's own
  % churn.
  failed = threads != before(1) || grown_mb > 16;
  printf ("%d passed, %d failed\n", !failed, failed);
  exit (failed);
end

% The thread count at rest, and the resident memory. A worker that its call has joined can
% still be listed for a moment while the system ends it, so the least of the reads over
% 0.2 s is the count at rest, and a count above AT_MOST (Inf: none) is read again until
% it drops to AT_MOST, for 10 s at most: a bound on waiting, not on speed.
function [threads, rss_kb] = resting_counts (at_most)
  [threads, rss_kb] = process_counts ();
  for k = 1:4
    pause (0.05);
    threads = min (threads, process_counts ());
  end
  for k = 1:500
    if threads <= at_most
      break;
    end
    pause (0.02);
    threads = min (threads, process_counts ());
  end
end
