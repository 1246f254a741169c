// One agent deployment's hold on its node: the deployment script's channel
// (agent_deploy_script.h), open from the moment the script holds the
// node's deployment lock until the start step's result. While it is held
// the tool uploads the staged files on other channels (upload()), which
// create them only while the script waits for them; dropping it before
// start() leaves the node as it was (the script removes the staged files,
// and an upload that starts later creates none).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cluster/agent_deploy.h"
#include "cluster/agent_deploy_script.h"
#include "cluster/remote.h"
#include "cluster/transport.h"
#include "net/ssh/client.h"

namespace tarvik::cluster {

// How long the tool still waits for the start step's result once its own
// context ended: longer than the step's stops and starts take.
inline constexpr std::chrono::seconds kStartStepCleanupLimit{30};

// Carried by a start step whose connection stopped answering (the node
// answers no new channel on it) and whose result a new connection did not
// tell either.
inline const base::Error ErrStartStepUnsettled =
    base::Error::sentinel("the start step's connection stopped answering");

// How the start step's result is awaited once the command's context has
// ended: `on_wait` is told as that wait begins, and `until` (when set) ends
// it before its limit.

struct StartStepAfterStop {
  std::function<void()> on_wait;
  const base::Context* until = nullptr;
};

// Whether the node still answers on `client`: a new channel on it gets an
// answer (opened or refused) within `limit`. Nothing when `ctx` ended
// first.
[[nodiscard]] std::optional<bool> nodeAnswers(const base::Context& ctx, net::ssh::Client& client,
                                              std::chrono::nanoseconds limit);

class NodeDeployment {
 public:
  // A new connection to the same node, for when the first one dropped.
  using Redial = std::function<base::Result<SSHClient>(const base::Context&)>;

  // Runs the script on `client` and waits until it holds the lock. Errors:
  // "another deployment to this node is still running (waited 60s for its
  // lock): <the lock, its holder and how to clear it>", the script's exit
  // error with its output, or the context's.
  [[nodiscard]] static base::Result<NodeDeployment> lock(const base::Context& ctx,
                                                         net::ssh::Client& client,
                                                         const AgentPaths& paths,
                                                         std::int64_t port,
                                                         const DeployLimits& limits = {});
  NodeDeployment(NodeDeployment&&) = default;
  NodeDeployment& operator=(NodeDeployment&&) = default;
  ~NodeDeployment();

  // Starts the start step and returns its result. The result is awaited
  // on this channel while its connection stands and answers (asked each
  // time the channel was quiet for DeployLimits::answer), else on a
  // connection from `redial` once the lock is free: within `ctx`, and
  // when `ctx` has ended or ends before the result (the step runs on),
  // within kStartStepCleanupLimit; the caller tells an interrupted
  // deployment by its context. Fails with the context's error only when
  // the step was never started (see started()); a result that neither
  // connection told carries ErrStartStepUnsettled when this connection
  // stopped answering.
  [[nodiscard]] base::Result<DeployStepResult> start(const base::Context& ctx,
                                                     const Redial& redial,
                                                     const StartStepAfterStop& after = {});
  // Whether start() sent the start word (the node may have been changed).
  bool started() const { return started_; }

  // Uploads the file to be installed at `installed` to this deployment's
  // staged name for it (uploadReader's errors).
  [[nodiscard]] base::Status upload(const base::Context& ctx, std::shared_ptr<ByteSource> source,
                                    std::string_view installed, mode_t mode);

 private:
  NodeDeployment(std::shared_ptr<net::ssh::Channel> channel, net::ssh::Client& client,
                 AgentPaths paths, std::string id, std::string output, const DeployLimits& limits)
      : channel_(std::move(channel)),
        client_(&client),
        paths_(std::move(paths)),
        id_(std::move(id)),
        output_(std::move(output)),
        limits_(limits) {}
  [[nodiscard]] base::Result<DeployStepResult> awaitAbandoned(const Redial& redial,
                                                              const StartStepAfterStop& after);
  // The result on this channel, within `ctx`; nothing once its connection
  // dropped or stopped answering (lost_ says which).
  [[nodiscard]] std::optional<base::Result<DeployStepResult>> awaitOnChannel(
      const base::Context& ctx);
  [[nodiscard]] base::Result<DeployStepResult> resultOf(const net::ssh::ChannelResult& done);
  // The result as the node kept it, read on a connection from `redial`.
  [[nodiscard]] base::Result<DeployStepResult> overNewConnection(const base::Context& ctx,
                                                                 const Redial& redial);

  std::shared_ptr<net::ssh::Channel> channel_;
  net::ssh::Client* client_;  // owned by the caller, outlives this
  AgentPaths paths_;
  std::string id_;
  std::string output_;  // read from the channel so far
  DeployLimits limits_;
  bool started_ = false;
  enum class Lost { no, dropped, silent };
  Lost lost_ = Lost::no;  // what became of this channel's connection
};

}  // namespace tarvik::cluster
