// A node for the repo tunnel's end-to-end runs: stub `ip` (keeping its
// rules in a state file) and `getent` (resolving every name to
// 203.0.113.10, at once or slowly), and the launcher that starts sshd in a
// mount namespace of its own with apt's configuration directory on a
// scratch tmpfs and the stubs over /usr/local/bin, so nothing on this
// machine is changed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvik::testing {

// Writes the stubs into `stubs` and returns the directory of the stub
// `ip`'s state (its rules in "rules"). Each `getent` touches "resolving"
// there and then takes `getent_seconds` to answer, as a slow resolver does.
inline std::string writeRepoTunnelStubs(const TempDir& stubs, int getent_seconds = 0) {
  ::chmod(stubs.path().c_str(), 0755);
  std::string state = stubs.file("state");
  ::mkdir(state.c_str(), 01777);
  ::chmod(state.c_str(), 01777);
  auto stub = [&](const std::string& name, const std::string& body) {
    std::string path = stubs.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  };
  stub("ip", "state=" + state +
                 "/rules; touch \"$state\"\n"
                 "case \"$2\" in\n"
                 "show) cat \"$state\" ;;\n"
                 "add) echo \"0: from all to $4 lookup $6\" >> \"$state\" ;;\n"
                 "del) grep -v \"to $4 lookup $6\" \"$state\" > \"$state.new\" || true; "
                 "cmp -s \"$state\" \"$state.new\" && exit 2; mv \"$state.new\" \"$state\" ;;\n"
                 "esac\n");
  stub("getent", "touch " + state + "/resolving; sleep " + std::to_string(getent_seconds) +
                     "\necho \"203.0.113.10 STREAM $2\"\n");
  return state;
}

// The sshd launcher (`SshdOptions::launcher`) for a node over the stubs
// in `stubs_dir`; needs root.
inline std::vector<std::string> repoTunnelLauncher(const std::string& stubs_dir) {
  std::string setup =
      "mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /etc/apt/apt.conf.d && "
      "mount --bind " +
      stubs_dir + " /usr/local/bin && exec \"$@\"";
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", setup, "sh"};
}

}  // namespace tarvik::testing
