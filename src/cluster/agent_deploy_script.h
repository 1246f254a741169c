// The shell text one agent deployment runs on its node, and the result it
// reports. The script takes the node's deployment lock, waits on its
// standard input for the word "start" while the tool uploads the new files
// to their staged names (AgentPaths' `*.new`), then runs the start step to
// one of two ends: the new agent runs and says it listens, or the previous
// binary, certificate, key and configuration are back and the previous
// agent (if one ran) runs again. A signal (a hang-up, an interrupt, a
// closed channel, a terminate) before the start removes the staged files;
// one during the start step restores the previous agent. Only processes
// whose command name is tarvik-agent are ever signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/agent_deploy.h"

namespace tarvik::cluster {

// How long a deployment waits on the node for another one to let go of the
// lock: longer than any start step takes.
inline constexpr std::chrono::seconds kDeployLockWait{60};
// The line the script prints once it holds the lock, and the one it prints
// (with exit status 75) when the wait ran out.
inline constexpr std::string_view kDeployLocked = "locked";
inline constexpr std::string_view kDeployBusy = "busy";
// The word on standard input that starts the start step.
inline constexpr std::string_view kDeployStart = "start";

// The deployment script for these paths; the agent is stopped also when
// another tarvik-agent listens on `port`. `id` (letters and digits) marks
// this deployment's result line, in the output and in paths.result.
[[nodiscard]] std::string agentDeployScript(const AgentPaths& paths, std::int64_t port,
                                            std::string_view id);

// Waits for the node's deployment lock (so for any start step still
// running) and prints the last deployment's result line.
[[nodiscard]] std::string agentDeployResultScript(const AgentPaths& paths);

// What the start step ended with.
struct DeployStepResult {
  enum class End {
    started,    // the new agent runs: pid
    restarted,  // the new agent did not start (reason); the previous one runs again: pid
    reverted,   // the new agent did not start (reason); no agent ran before, none runs
    failed,     // neither the new agent nor the previous one started (reason)
  };
  End end = End::failed;
  std::string pid;
  std::string reason;
};

// The result line of deployment `id` in the script's output: "<id> started
// <pid>", "<id> restarted <pid> <reason>", "<id> reverted <reason>" or "<id>
// failed <reason>". Error "no result from the start step" when there is none.
[[nodiscard]] base::Result<DeployStepResult> parseDeployStepResult(std::string_view output,
                                                                   std::string_view id);

}  // namespace tarvik::cluster
