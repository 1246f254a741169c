#include "cli/app.h"
#include "monitor/entry.h"

int main(int argc, char** argv) {
  tarvik::cli::EntryPoints entries;
  entries.dashboard = tarvik::monitor::runClusterMonitor;
  return tarvik::cli::Main(argc, argv, std::move(entries));
}
