#include "base/log_line.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvik::base
