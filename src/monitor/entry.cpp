/*
 * Starts the monitor: it builds the model from the service, the command line options and the saved
 * settings, then chooses between the full-screen program and a single printed sample. The model is
 * built before that choice, so a node that cannot be resolved ends both ways with the same
 * message. After that the full-screen path takes the model over, while the sample path uses only
 * its node. The model keeps a pointer to the service, which must therefore outlive it.
 */
#include "monitor/entry.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/stats_text.h"
#include "cli/terminal.h"
#include "cluster/service.h"
#include "monitor/program.h"

namespace tarvik::monitor {

namespace {

// Used when neither the settings file nor the options give a usable interval.
constexpr auto kDefaultInterval = std::chrono::seconds(2);
constexpr auto kMinInterval = std::chrono::milliseconds(500);
constexpr auto kStatsTimeout = std::chrono::seconds(12);

// A saved refresh of 500 ms or more wins over the option; a smaller one is ignored, not raised. So
// saved 1000 with 5 s asked gives 1 s, saved 300 with 200 ms asked gives 500 ms, and saved 0 with
// nothing asked gives 2 s.
base::Duration settleInterval(base::Duration asked, std::int64_t refresh_millis) {
  if (refresh_millis >= 500) return std::chrono::milliseconds(refresh_millis);
  if (asked <= base::Duration::zero()) return kDefaultInterval;
  if (asked < kMinInterval) return kMinInterval;
  return asked;
}

// Fills the model's lock fields. A locker that is enabled but has a blank password hash counts as
// off, and the lock state is then not asked for.
void readLock(const cluster::Service& svc, MonitorModel& m) {
  auto locker = svc.GetLocker();
  if (!locker) return;
  m.locker_hash = std::string(base::trimSpace(locker->password_hash));
  m.locker_enabled = locker->enabled && !m.locker_hash.empty();
  if (!m.locker_enabled) return;
  auto state = svc.IsLocked();
  // An error counts as locked, and the short circuit also keeps the state from being read when
  // there is none.
  m.locked = !state || state->locked;
}

}  // namespace

// Unknown and empty names fall through to the overview, so a mistyped view name never stops the
// start.
View parseView(std::string_view name) {
  const std::string n = base::toLower(base::trimSpace(name));
  if (n == "cluster" || n == "clusters" || n == "cluster-overview") return View::clusters;
  if (n == "net" || n == "network") return View::network;
  if (n == "cfg" || n == "config" || n == "settings") return View::settings;
  if (n == "doc" || n == "docs" || n == "help" || n == "manual") return View::docs;
  return View::overview;
}

// The limit is set on a context derived from the parent, so whichever ends first ends the read.
base::Result<agentapi::StatsResponse> fetchAgentStats(cluster::Service& svc,
                                                      std::string_view selector,
                                                      const base::Context& parent,
                                                      cluster::AgentLink* link) {
  auto ctx = base::Context::withTimeout(parent, kStatsTimeout);
  return svc.AgentStatsTyped(ctx, selector, link);
}

// Sets the node first, since its failure is the only one that is returned; what follows falls back
// to a default when a read fails.
base::Result<MonitorModel> buildMonitorModel(cluster::Service& svc, std::string_view selector,
                                             const cli::monitorOptions& options) {
  MonitorModel m;
  m.svc = &svc;
  // Captures the service by reference, so the clock, like the pointer above, is valid only while
  // the service lives.
  m.now = [&svc] { return svc.now(); };
  auto node = svc.Get(selector);
  if (node) {
    m.cluster = std::move(*node);
    // Having no active node is accepted only when none was asked for. A selector that names
    // something and does not resolve is an error, so the monitor does not open on an empty
    // workspace instead of the node asked for.
    m.has_cluster = true;
  } else if (base::is(node.error(), cluster::ErrNoActiveClusterSelected) &&
             base::trimSpace(selector).empty()) {
    m.cluster.name = std::string(kNoClusterName);
  } else {
    return base::fail(node.error());
  }

  m.settings_path = base::path::join({svc.DataDir(), kSettingsFileName});
  TuiSettings settings;
  if (auto loaded = loadTUISettings(m.settings_path)) settings = std::move(*loaded);
  m.interval = settleInterval(options.Interval, settings.refresh_millis);
  // The default goes in first and is replaced only by a saved range that parses, so a bad text in
  // the settings file leaves a usable range.
  m.history_range = defaultHistoryRange(m.now());
  if (!base::trimSpace(settings.history_range).empty()) {
    if (auto range = parseHistoryRange(settings.history_range, m.now())) m.history_range = *range;
  }
  readLock(svc, m);
  if (auto telegram = svc.GetTelegram()) m.telegram = std::move(*telegram);

  m.runtime.policy = options.Policy;
  m.runtime.selected_iface = options.Iface;
  m.history_store = std::make_shared<const history::NetworkStore>(
      history::NetworkStore::NewNetworkStore(svc.DataDir()));
  m.view = parseView(options.InitialView);
  m.page = 1;
  // A size outside 5 to 50 is replaced, not clamped: 50 stays 50, but 51 and 4 both become 8.
  m.page_size = settings.page_size >= 5 && settings.page_size <= 50
                    ? static_cast<int>(settings.page_size)
                    : 8;
  m.metric = GraphMetric::total;
  // A starting size that is large enough for the dashboard: 120 columns give a content width of
  // 118, above the 68 below which the frame shows only a width warning.
  m.width = 120;
  m.height = 40;
  m.term_hist_pos = -1;
  // Without a node there is no sample to wait for.
  m.loading = m.has_cluster;
  return m;
}

// Exit code 1 goes with a message on the error stream in each failing case; the result stream gets
// nothing but the sample.
int runClusterMonitor(cli::App& app, cluster::Service& svc, const std::string& selector,
                      const cli::monitorOptions& options) {
  auto model = buildMonitorModel(svc, selector, options);
  if (!model) {
    app.err << "resolve cluster: " << model.error().message() << "\n";
    return 1;
  }
  // Both ends must be terminals, one for keys and one for the screen. Redirecting either, as in
  // piping the output to a file, gives the single sample instead. The model is moved away inside
  // this branch, which returns in both outcomes, so the code below still has it whole.
  if (cli::isTerminal(STDIN_FILENO) && cli::isTerminal(STDOUT_FILENO)) {
    // Colour follows the command line's rule (NO_COLOR, TERM=dumb).
    if (auto st = runMonitorProgram(std::move(*model), {.colour = cli::useANSIColor()}); !st) {
      app.err << "cluster stats tui: " << st.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  // The full screen can open without a node, but a sample needs one to read from.
  if (!model->has_cluster) {
    app.err << "no active cluster (connect one first, e.g. tarvik cluster connect --name ...)\n";
    return 1;
  }
  // Asks by the id of the node already resolved, not by the selector, which may be blank. With no
  // parent or link given, only the 12 s limit ends the read early.
  auto stats = fetchAgentStats(svc, model->cluster.id);
  if (!stats) {
    app.err << "cluster stats: " << stats.error().message() << "\n";
    return 1;
  }
  cli::printStatsSnapshot(app.out, *stats);
  return 0;
}

}  // namespace tarvik::monitor
