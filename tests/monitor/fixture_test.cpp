// Helpers of monitor_fixture.h (a *_test.cpp so the area's glob links it).
#include <gtest/gtest.h>

#include "monitor/entry.h"
#include "monitor/monitor_fixture.h"
#include "tui/measure.h"

namespace tarvik::monitor {

// Drops the escape segments and joins the bytes of the rest unchanged, so characters of several
// bytes survive and the result can be compared with a literal.
std::string plainText(std::string_view text) {
  std::string out;
  tui::SegmentReader r(text);
  while (!r.done()) {
    auto s = r.next();
    if (!s.escape) out += s.bytes;
  }
  return out;
}

// Prefixes are read in a fixed order, alt before shift, so "alt+shift+down" sets both flags. Any
// name not in the table becomes typed text, so a misspelt key name types its letters instead of
// failing.
tui::Key keyNamed(std::string_view name) {
  using K = tui::KeyKind;
  tui::Key key;
  std::string_view rest = name;
  if (rest.size() > 4 && rest.starts_with("alt+")) {
    key.alt = true;
    rest.remove_prefix(4);
  }
  // "shift+tab" stays whole because it has a key kind of its own.
  if (rest.size() > 6 && rest.starts_with("shift+") && rest != "shift+tab") {
    key.shift = true;
    rest.remove_prefix(6);
  }
  // Exactly one character may follow "ctrl+", which makes the length 6 and puts that character at
  // index 5.
  if (rest.size() == 6 && rest.starts_with("ctrl+")) {
    key.kind = K::Ctrl;
    key.ctrl = rest[5];
    return key;
  }
  const std::pair<std::string_view, K> named[] = {
      {"enter", K::Enter},
      {"esc", K::Esc},
      {"tab", K::Tab},
      {"shift+tab", K::ShiftTab},
      {"backspace", K::Backspace},
      {"delete", K::Delete},
      {"up", K::Up},
      {"down", K::Down},
      {"left", K::Left},
      {"right", K::Right},
      {"home", K::Home},
      {"end", K::End},
      {"pgup", K::PgUp},
      {"pgdown", K::PgDown},
      {" ", K::Space},
  };
  for (const auto& [n, kind] : named) {
    if (rest == n) {
      key.kind = kind;
      if (kind == K::Space) key.runes = " ";
      return key;
    }
  }
  key.kind = K::Runes;
  key.runes = std::string(rest);
  return key;
}

MonitorModel MonitorTest::model(bool with_node) {
  seed({"web", "db"}, with_node ? "clu_0" : "");
  cli::monitorOptions options{.Interval = std::chrono::seconds(2),
                              .Policy = cluster::defaultAlertPolicy()};
  auto m = buildMonitorModel(service_, "", options);
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

// The argument is the second within one fixed minute, so sample(0) and sample(10) lie ten seconds
// apart, which gives rate tests a known interval.
agentapi::StatsResponse MonitorTest::sample(int at,
                                            std::vector<std::pair<std::string, std::uint64_t>> rx) {
  agentapi::StatsResponse s;
  s.timestamp = base::Time::fromCivil(2026, 12, 15, 8, 0, at);
  for (auto& [name, bytes] : rx) s.network.push_back({.interface = name, .rx_bytes = bytes});
  return s;
}

TEST(KeyNamedTest, NamesRoundTrip) {
  for (std::string_view n :
       {"q", "tab", "ctrl+c", "alt+up", "alt+shift+down", " ", "esc", "alt+p", "/"}) {
    EXPECT_EQ(keyNamed(n).name(), n);
  }
}

}  // namespace tarvik::monitor
