/*
 * Plants files and directories that break or keep the ownership and mode rules, then compares the
 * full refusal text word for word. Both tests run the same loop: a case lays out its directories,
 * one entry of uses() acts on the file inside, and the outcome is reduced to a Status, so one
 * expected message serves reading, appending, checking and locking alike. The layout is removed
 * and planted afresh before each use, so nothing an earlier use did can affect the next. Giving a
 * file to another account needs root: without it the first test passes over the case concerned and
 * the second skips as a whole.
 */
#include "base/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "support/temp_dir.h"

namespace tarvik::base::trust {
namespace {

using tarvik::testing::TempDir;

// Another account, as the tests can make one own a file: chown needs root.
constexpr uid_t kOther = 65534;

bool canChown() { return ::geteuid() == 0; }

// Without Holds::Secret, reading by group or others is allowed: mode 0644 is admitted for this
// rule and 0666 is refused. The text goes into the message as "refusing state file ...".
constexpr FileRule kState{"state file"};
// Here reading by others counts too, so the same 0644 that kState admits is refused.
constexpr FileRule kSecret{"secret file", Holds::Secret};

// Each way the rule opens a file, reduced to its status.
struct Use {
  std::string name;
  std::function<Status(const std::string& data, const std::string& file, const FileRule&)> run;
};

// readFile and lockFile return a value or an error, so their lambdas pass on only the error and
// turn success into a default Status, which tests as true.
std::vector<Use> uses() {
  using namespace std::chrono_literals;
  return {
      {"read",
       [](auto& d, auto& f, auto& r) {
         auto got = readFile(d, f, r);
         return got ? Status{} : Status(fail(got.error()));
       }},
      {"append", [](auto& d, auto& f, auto& r) { return appendLine(d, f, "x", r); }},
      {"check", [](auto& d, auto& f, auto& r) { return checkPath(d, f, r); }},
      {"lock",
       [](auto& d, auto& f, auto& r) {
         auto got = lockFile(d, f, r, 0ms);
         return got ? Status{} : Status(fail(got.error()));
       }},
  };
}

// Quotes a path the way the suggested shell commands show it. It escapes nothing, so the
// expectations hold for paths without a single quote.
std::string q(const std::string& p) { return "'" + p + "'"; }

// What stands at a file's place, and the refusal every use of it gets.
TEST(TrustTest, EveryUseRefusesAFileThatBreaksTheRuleByItsName) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  const std::string file = data + "/sub/f";
  const std::string us = env::accountName(::geteuid());
  struct Case {
    std::string name;
    FileRule rule;
    // Returns void because the ASSERT macros inside return from the function they stand in.
    std::function<void()> plant;
    std::string refusal;  // empty: admitted
    // Comes last with a default, so that only the case that calls chown has to spell it out.
    bool needs_chown = false;
  };
  const std::vector<Case> cases = {
      {"fifo", kState, [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "refusing state file " + file + ": it is a FIFO, not a regular file; remove it with: rm " +
           q(file)},
      {"link", kState,
       [&] {
         // The target is an ordinary empty file in the same directory, so the refusal can only
         // come from the link itself.
         tmp.write("data/sub/real", "");
         ASSERT_EQ(::symlink("real", file.c_str()), 0);
       },
       "refusing state file " + file +
           ": it is a symbolic link, not a regular file; remove it with: rm " + q(file)},
      {"open to writes", kState,
       [&] {
         tmp.write("data/sub/f", "");
         // chmod sets exactly these bits, whereas a mode given when a file is created is first cut
         // by the umask.
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       "refusing state file " + file +
           ": group or others may write it (mode 0666); make it private with: chmod 600 " +
           q(file)},
      {"secret open to reads", kSecret,
       [&] {
         tmp.write("data/sub/f", "");
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       },
       "refusing secret file " + file +
           ": group or others may read or write it (mode 0644); make it private with: chmod 600 " +
           q(file)},
      {"another's file", kState,
       [&] {
         tmp.write("data/sub/f", "");
         ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
       },
       "refusing state file " + file + ": it is owned by " + env::accountName(kOther) +
           ", not by " + us + "; remove it with: rm " + q(file),
       true},
      {"state readable by others", kState,
       [&] {
         tmp.write("data/sub/f", "");
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    if (c.needs_chown && !canChown()) continue;
    for (const auto& use : uses()) {
      SCOPED_TRACE(c.name + " / " + use.name);
      std::filesystem::remove_all(data);
      // Both directories are private, which leaves the planted file as the only possible reason
      // for a refusal.
      ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((data + "/sub").c_str(), 0700), 0);
      c.plant();
      auto st = use.run(data, file, c.rule);
      if (c.refusal.empty()) {
        EXPECT_TRUE(st) << st.error().message();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
      EXPECT_TRUE(is(st.error(), ErrUntrusted));
    }
  }
}

// The data directory and each directory below it on the way to a file.
TEST(TrustTest, EveryDirectoryOnTheWayIsJudgedAndALinkFollowedOnlyWhenOurs) {
  if (!canChown()) GTEST_SKIP() << "making another account's directory needs root";
  TempDir tmp;
  const std::string data = tmp.file("data");
  const std::string sub = data + "/sub";
  const std::string file = sub + "/f";
  const std::string other = env::accountName(kOther);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string refusal;
  };
  auto mk = [](const std::string& d, mode_t mode) {
    // Made private first and then given the wanted mode, since mkdir applies the umask: with the
    // common 022, a request for 0777 would give 0755.
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
  };
  const std::vector<Case> cases = {
      {"a sticky data directory", [&] { mk(data, 01777), mk(sub, 0700); },
       "refusing the directory " + data +
           " of the state file: other users may write it (mode 1777); make it private with: "
           "chmod go-w " +
           q(data)},
      {"a data directory another made",
       [&] {
         // The mode 0755 is one the last case admits, so the owner alone causes this refusal.
         mk(data, 0755), mk(sub, 0700);
         ASSERT_EQ(::chown(data.c_str(), kOther, kOther), 0);
       },
       "refusing the directory " + data + " of the state file: it is owned by " + other +
           ", who may replace what is in it; choose another path with --config or TARVIK_CONFIG"},
      {"another's link at the data directory",
       [&] {
         mk(tmp.file("elsewhere"), 0700), mk(tmp.file("elsewhere/sub"), 0700);
         ASSERT_EQ(::symlink("elsewhere", data.c_str()), 0);
         // lchown changes the link itself; chown would follow it and give away the directory it
         // points to.
         ASSERT_EQ(::lchown(data.c_str(), kOther, kOther), 0);
       },
       "refusing the directory " + data + " of the state file: it is a symbolic link owned by " +
           other + ", who may point it anywhere; choose another path with --config or "
           "TARVIK_CONFIG"},
      {"our link to an open directory",
       [&] {
         // Our own link is followed and the directory behind it judged, yet the message names the
         // path as given, not "elsewhere".
         mk(tmp.file("elsewhere"), 0777), mk(tmp.file("elsewhere/sub"), 0700);
         ASSERT_EQ(::symlink("elsewhere", data.c_str()), 0);
       },
       "refusing the directory " + data +
           " of the state file: other users may write it (mode 0777); make it private with: "
           "chmod go-w " +
           q(data)},
      {"a subdirectory another made",
       [&] {
         // This directory is both foreign and open to writes. The expected text speaks of the
         // owner, so ownership takes precedence over mode.
         mk(data, 0700), mk(sub, 0777);
         ASSERT_EQ(::chown(sub.c_str(), kOther, kOther), 0);
       },
       "refusing the directory " + sub + " of the state file: it is owned by " + other +
           ", who may replace what is in it; move it aside with: mv " + q(sub) + " " +
           q(sub + ".untrusted")},
      {"an open subdirectory", [&] { mk(data, 0700), mk(sub, 0770); },
       "refusing the directory " + sub +
           " of the state file: other users may write it (mode 0770); make it private with: "
           "chmod go-w " +
           q(sub)},
      {"a data directory made 0755 with our link to it",
       [&] {
         mk(tmp.file("elsewhere"), 0755), mk(tmp.file("elsewhere/sub"), 0755);
         ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), data.c_str()), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    for (const auto& use : uses()) {
      SCOPED_TRACE(c.name + " / " + use.name);
      std::filesystem::remove_all(data);
      // remove_all deletes a link without following it, so the directory behind it needs its own
      // removal, or the next mkdir would fail with EEXIST.
      std::filesystem::remove_all(tmp.file("elsewhere"));
      c.plant();
      auto st = use.run(data, file, kState);
      if (c.refusal.empty()) {
        // No case here plants the file itself, so a use that needs an existing one may report
        // ErrNotExist. That still means the directories were admitted.
        EXPECT_TRUE(st || is(st.error(), ErrNotExist)) << st.error().message();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
      // A refused append or lock must not have created the file through the link. In cases without
      // "elsewhere" this holds trivially.
      EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/sub/f")));
    }
  }
}

}  // namespace
}  // namespace tarvik::base::trust
