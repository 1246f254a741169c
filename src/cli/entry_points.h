// The entry functions that the program hands to the command-line layer.
// src/cli never links the layers above it (the monitor, the bot): the
// process entry fills this record with their entries and cli::Main keeps it
// in the App, so the dashboard words reach the monitor while src/cli and its
// tests build and run without it. An empty member makes its words answer
// "not available in this build".
#pragma once

#include <functional>
#include <string>

namespace tarvik::cluster {
class Service;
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
};

}  // namespace tarvik::cli
