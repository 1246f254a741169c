// The entry functions that the program hands to the command-line layer.
// src/cli never links the layers above it (the monitor, the bot): the
// process entry fills this record with their entries and cli::Main keeps it
// in the App, so the dashboard words reach the monitor while src/cli and its
// tests build and run without it. An empty member makes its words answer
// "not available in this build".
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tarvik::cluster {
class Service;
struct Telegram;
}

namespace tarvik::cli {

class App;
struct monitorOptions;

struct EntryPoints {
  // The full-screen monitor: the App of the command (its two streams), the
  // command's Service, the node selector and the options; returns the exit
  // code.
  std::function<int(App&, cluster::Service&, const std::string& selector, const monitorOptions&)>
      dashboard;
  // The Telegram bot worker of `bot telegram run`: the context (ended by
  // interrupt or terminate), the command's Service, the registry path as
  // given, the poll back-off, the log (the error stream) and the settings
  // read by the command, and what to do once it holds its lock (before
  // that it may still fail, another worker running). No error when the
  // settings stopped it.
  std::function<base::Status(const base::Context&, cluster::Service&, const std::string& config,
                             base::Duration poll, std::ostream& log, const cluster::Telegram&,
                             const std::function<void()>& started)>
      bot_worker;
};

}  // namespace tarvik::cli
