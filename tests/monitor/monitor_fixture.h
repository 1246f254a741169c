// A monitor model on a registry in a temporary directory, and keys by name.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "cluster/service_fixture.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

// The text without its escape sequences.
std::string plainText(std::string_view text);

// The key whose name() is `name`: "q", "tab", "ctrl+c", "alt+up", " ".
tui::Key keyNamed(std::string_view name);

class MonitorTest : public cluster::ServiceTest {
 protected:
  // A model with node "web" (clu_0) active, as the entry builds it.
  MonitorModel model(bool with_node = true);

  // A sample at second `at` whose interfaces report these received bytes.
  static agentapi::StatsResponse sample(int at,
                                        std::vector<std::pair<std::string, std::uint64_t>> rx);
};

}  // namespace tarvik::monitor
