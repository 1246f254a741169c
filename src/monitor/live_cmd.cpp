/*
 * Runs one plugin command again and again while its view is open. startLiveCmd begins the first
 * run, onLiveCmdResult stores the outcome and arms a timer, and onLiveCmdTick starts the next run.
 * Messages arrive late, so each carries the generation it was made in, and ticks a sequence number
 * too; those that no longer match the model are dropped.
 */
#include <algorithm>

#include "base/context.h"
#include "base/text.h"
#include "cli/command_exec.h"
#include "cluster/service.h"
#include "monitor/live_plugin.h"
#include "monitor/view_privacy.h"

namespace tarvik::monitor {

namespace {

// A run at once unless one is under way: overlapping runs would only
// race for the same output.
Cmds runNow(MonitorModel& m) {
  if (m.live_cmd.running) return {};
  m.live_cmd.running = true;
  ++m.live_cmd.tick_seq;  // the armed timer would start a second cycle
  return runLiveCmdCmd(m);
}

// The new generation makes onLiveCmdResult ignore a run still under way, which is not stopped
// here.
void closeView(MonitorModel& m) {
  m.live_cmd_active = false;
  m.live_cmd.buffer.clear();
  m.live_cmd.running = false;
  ++m.live_cmd.generation;
  setStatus(m, "live: stopped");
}

}  // namespace

// Sets `running` itself instead of using runNow, which would refuse while an earlier command runs.
// The generation must grow before runLiveCmdCmd copies it. With the console modes cleared, closing
// the view does not lead back to the console.
Cmds startLiveCmd(MonitorModel& m, LivePluginCommand command) {
  LiveCmdState& s = m.live_cmd;
  m.live_cmd_active = true;
  s.command = std::move(command);
  s.buffer.clear();
  s.err.clear();
  s.running = true;
  s.scroll = 0;
  s.last_run = {};
  ++s.generation;
  ++s.tick_seq;
  m.term_mode = false;
  m.term_full = false;
  setStatus(m, "live: " + std::string(base::trimSpace(s.command.display())));
  return runLiveCmdCmd(m);
}

// The task works on copies of the command and generation, not on the model, which may change
// meanwhile. `hold` is not read; capturing it keeps it alive as long as the task.
Cmds runLiveCmdCmd(const MonitorModel& m) {
  if (m.svc == nullptr) return {};
  cluster::Service* svc = m.svc;
  return {std::string(kCmdLiveRun),
          tui::Cmd([svc, command = m.live_cmd.command, generation = m.live_cmd.generation,
                    hold = commandToken(m)](const base::Context& ctx) -> tui::Msg {
            LiveCmdResultMsg msg{.generation = generation};
            auto limited = base::Context::withTimeout(
                ctx, cli::pluginActionTimeout(command.tool, command.action, true));
            auto out =
                svc->RunPluginAction(limited, command.selector, command.tool, command.action, command.params);
            limited.cancel();
            if (out) {
              msg.output = cli::stripANSI(*out);
            } else {
              msg.err = out.error().message();
            }
            return msg;
          })};
}

// Raising tick_seq makes this the only timer that counts: once 8 is armed, a tick numbered 7 is
// ignored.
Cmds liveCmdTickCmd(MonitorModel& m, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(3);
  const LiveCmdTickMsg msg{.generation = m.live_cmd.generation, .seq = ++m.live_cmd.tick_seq};
  return {std::string(kCmdLiveTick), tui::tick(interval, msg)};
}

// The timer starts after the result, so a 2 s run at a 3 s interval repeats about every 5 s. A
// failed run keeps the last good output and still arms the next.
Cmds onLiveCmdResult(MonitorModel& m, const LiveCmdResultMsg& msg) {
  LiveCmdState& s = m.live_cmd;
  if (!m.live_cmd_active || msg.generation != s.generation) return {};
  s.running = false;
  s.last_run = modelNow(m);
  if (!msg.err.empty()) {
    s.err = msg.err;
  } else {
    s.err.clear();
    s.buffer = msg.output;
  }
  return liveCmdTickCmd(m, s.command.interval);
}

Cmds onLiveCmdTick(MonitorModel& m, const LiveCmdTickMsg& msg) {
  const LiveCmdState& s = m.live_cmd;
  if (!m.live_cmd_active || msg.generation != s.generation || msg.seq != s.tick_seq) return {};
  return runNow(m);
}

// A changed interval takes effect when the next timer is armed. Scroll counts back from the end,
// which is 0.
Cmds handleLiveCmdKey(MonitorModel& m, const tui::Key& key) {
  LiveCmdState& s = m.live_cmd;
  const std::string k = key.name();
  const auto second = std::chrono::seconds(1);
  if (k == "q" || k == "esc" || k == "ctrl+c" || k == "ctrl+g") {
    closeView(m);
  } else if (k == "r" || k == "R") {
    return runNow(m);
  } else if (k == "+") {
    // Intervals of a second or less are left alone.
    if (s.command.interval > second)
      s.command.interval = std::max<base::Duration>(s.command.interval - second, kLiveMinInterval);
  } else if (k == "-") {
    s.command.interval = std::min<base::Duration>(s.command.interval + second, kLiveMaxInterval);
  } else if (k == "up" || k == "k" || k == "alt+up") {
    s.scroll += 3;
  } else if (k == "down" || k == "j" || k == "alt+down") {
    s.scroll = std::max(s.scroll - 3, 0);
  } else if (k == "pgup") {
    s.scroll += 20;
  } else if (k == "pgdown") {
    s.scroll = std::max(s.scroll - 20, 0);
  } else if (k == "alt+shift+up") {
    s.scroll += 15;
  } else if (k == "alt+shift+down") {
    s.scroll = std::max(s.scroll - 15, 0);
  } else if (k == "end") {
    s.scroll = 0;
  } else if (k == "alt+p") {
    toggleViewPrivacy(m);
  }
  return {};
}

}  // namespace tarvik::monitor
