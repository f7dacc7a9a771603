function [threads, rss_kb] = process_counts ()
  % The threads of this process (/proc/self/task) and its resident memory in KiB.

  % SPDX-License-Identifier: BSD-3-Clause
  threads = numel (dir ("/proc/self/task")) - 2;
  status = fileread ("/proc/self/status");
  rss_kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', "tokens", "once"){1});
end
