// The dashboard in tmux: the built tarvik in a pane of a given size, with
// the registry of the test's temporary HOME.
#pragma once

#include "e2e_fixture.h"
#include "support/tmux.h"

namespace tarvik {

class DashboardE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  }

  // `env` is set over the defaults (an empty NO_COLOR turns colour on).
  std::unique_ptr<testing::TmuxSession> open(int w, int h, std::vector<std::string> args,
                                             const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), testing::tarvikBinary());
    std::map<std::string, std::string> all{
        {"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"TZ", "UTC"}, {"NO_COLOR", "1"}};
    for (const auto& [k, v] : env) all[k] = v;
    return std::make_unique<testing::TmuxSession>(w, h, args, all);
  }
};

}  // namespace tarvik
