// The shell text one agent deployment runs on its node, and the result it
// reports. The script takes the node's deployment lock, waits on its
// standard input for the word "start" while the tool uploads the new files
// to their staged names (stagedPath: the deployment's own `*.<id>.new`,
// created only while its staging mark exists), then runs the start step to
// one of two ends: the new agent runs and says it listens, or the previous
// binary, certificate, key and configuration are back and the previous
// agent (if one ran) runs again. A signal (a hang-up, an interrupt, a
// closed channel, a terminate) before the start removes the staged files;
// one during the start step restores the previous agent. A script whose
// tool has gone quiet for longer than the tool itself waits (the hold
// limit) ends as on a signal, so a lock outlives its tool by at most that
// and the start step. Only processes whose command name is tarvik-agent
// are ever signalled, and deployment scripts past their time.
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
// The line the script prints once it holds the lock, and the first word of
// the one it prints (with exit status 75, then what holds the lock and how
// to clear it) when the wait ran out.
inline constexpr std::string_view kDeployLocked = "locked";
// The line it prints once, before those, when the lock is held by another.
inline constexpr std::string_view kDeployWaiting = "waiting";
inline constexpr std::string_view kDeployBusy = "busy";
// The word on standard input that starts the start step.
inline constexpr std::string_view kDeployStart = "start";

// The script's waits on the node.
struct DeployLimits {
  // For another deployment's lock.
  std::chrono::seconds lock_wait = kDeployLockWait;
  // For the start word once it holds the lock: as long as the tool's own
  // limit for the whole deployment, after which the tool has given up.
  std::chrono::seconds hold = kDeployLimit;
  // What the start step takes at most (its stops and starts), and so how
  // long past the hold a waiting deployment still counts the holder live.
  std::chrono::seconds start{30};
  // On the tool's side: how long the start step's channel may stay quiet
  // before the tool asks its connection whether the node still answers,
  // and how long it waits for that answer.
  std::chrono::milliseconds answer{3000};
};

// The deployment script for these paths; the agent is stopped also when
// another tarvik-agent listens on `port`. `id` (letters and digits) marks
// this deployment's result line, in the output and in paths.result, and
// its staged files. Besides "locked" and "busy <why>" it may print lines
// of its own before either.
[[nodiscard]] std::string agentDeployScript(const AgentPaths& paths, std::int64_t port,
                                            std::string_view id, const DeployLimits& limits = {});

// Waits for the node's deployment lock (so for any start step still
// running) and prints the last deployment's result line.
[[nodiscard]] std::string agentDeployResultScript(const AgentPaths& paths,
                                                  const DeployLimits& limits = {});

// Where deployment `id` stages the file installed at `installed`.
[[nodiscard]] std::string stagedPath(std::string_view installed, std::string_view id);
// The file that exists while deployment `id` holds the lock and waits for
// its uploads.
[[nodiscard]] std::string stagingMark(const AgentPaths& paths, std::string_view id);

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
