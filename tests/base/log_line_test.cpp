#include "base/log_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::base {
namespace {

TEST(LogLineTest, AnEntryIsOneCleanLineWithSecretOptionValuesMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"task t1 ok: done", "task t1 ok: done\n"},
      {"task t1 failed (1): a\nb\tc", "task t1 failed (1): a b c\n"},
      {"task t1 ok: + tarvik locker unlock --password\u00a0RightPw1",
       "task t1 ok: + tarvik locker unlock --password\u00a0***\n"},
      {"step: 'x --token=1:TOK'", "step: 'x --token=***'\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logEntry(in), want) << in;
}

// What a task printed of a stored secret is no option's value: the log
// writer knows the values themselves, even split by a control the entry
// drops.
TEST(LogLineTest, AnEntryHoldsNoKnownSecret) {
  const std::vector<std::string> known = {"1:TOK", "NodePw9"};
  const std::pair<const char*, const char*> cases[] = {
      {"task t ok: Enabled: true\nToken:   1:TOK\n", "task t ok: Enabled: true Token:   *** \n"},
      {"task t ok: NodePw\a9", "task t ok: ***\n"},
      {"task t ok: --password NodePw9 --token=1:TOK", "task t ok: --password *** --token=***\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logEntry(in, known), want) << in;
}

// A stored secret that is a letter or a common word is no reason to
// garble the words it stands inside.
TEST(LogLineTest, AnEntryKeepsTheWordsAKnownSecretStandsInside) {
  const std::vector<std::string> known = {"e", "root"};
  EXPECT_EQ(logEntry("scheduler worker: task check-agent failed (1): connection refused", known),
            "scheduler worker: task check-agent failed (1): connection refused\n");
  EXPECT_EQ(logEntry("task t ok: login root@n2 as root", known),
            "task t ok: login root@n2 as ***\n");
}

}  // namespace
}  // namespace tarvik::base
