/*
 * Runs the cluster software commands against a service, catches their exit code and both streams,
 * and compares them with exact text. One group works on registry entries written by the test and
 * needs no node: it covers refused words, failed lookups and the display of stored results. The
 * other connects over SSH to two test nodes, so that a scan fills the registry and a later show
 * reads the result back. Colour is switched off through the environment in both groups, since
 * escape codes would break the comparisons.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/output.h"
#include "cluster/service_fixture.h"
#include "net/plugin_stub_user.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;

struct SoftwareOutcome {
  int code;
  std::string out, err;
};

// A free function rather than a fixture method, because the two fixtures below have different
// bases and each passes its own service_.
SoftwareOutcome runSoftware(cluster::Service& service, const Words& words, bool json = false) {
  std::ostringstream out, err;
  App app(out, err);
  int code = app.runClusterSoftware(service, words, json);
  return {code, out.str(), err.str()};
}

class ClusterSoftwareTest : public cluster::ServiceTest {
 protected:
  // Holds for the life of the test object, and therefore also while the test body runs.
  ScopedEnv no_color_{"NO_COLOR", "1"};
};

TEST_F(ClusterSoftwareTest, UsageErrors) {
  seed({"eu-1"}, "clu_0");
  tmp_.write("pass", "secret\n");
  // The file is not empty on disk. It holds one line ending, and what is left without it is the
  // empty passphrase to be refused.
  const std::string empty = tmp_.write("empty", "\r\n");
  ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);  // a key passphrase file is the owner's alone
  // "refresh" is another word for "scan" and reports errors under that name. Flags may stand
  // between positional words, so in the third case both eu-1 are counted, and two names are too
  // many even when they are equal.
  const std::pair<Words, std::string> cases[] = {
      {{}, "usage: tarvik cluster software <show|scan> [name-or-id]\n"},
      {{"List"}, "unknown software subcommand \"List\"\n"},
      {{"scan", "eu-1", "--password", "x", "eu-1"},
       "usage: tarvik cluster software scan [name-or-id]\n"},
      {{"scan", "--password", "x", "a", "b"}, "usage: tarvik cluster software scan [name-or-id]\n"},
      {{"refresh", "--key-passphrase", "p", "--key-passphrase-file", tmp_.file("pass")},
       "software scan: --key-passphrase and --key-passphrase-file cannot be used together\n"},
      {{"scan", "--key-passphrase-file", empty}, "software scan: key passphrase file is empty\n"},
  };
  for (const auto& [words, err] : cases) {
    auto r = runSoftware(service_, words);
    EXPECT_EQ(r.code, 2) << err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  auto help = runSoftware(service_, {"scan", "-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Usage of cluster software scan:"), std::string::npos) << help.err;
}

TEST_F(ClusterSoftwareTest, ShowNeverProbed) {
  seed({"eu-1"}, "clu_0");
  auto text = runSoftware(service_, {"show"});
  EXPECT_EQ(text.code, 0);
  // A node that was never probed shows "never" and "-", which differs from the "none" of a probe
  // that found nothing.
  EXPECT_EQ(text.out, "Cluster:  eu-1\nDetected: never\nSupport:  -\n");
  EXPECT_EQ(runSoftware(service_, {"SHOW", "EU-1", "extra"}, true).code, 2);
  auto json = runSoftware(service_, {"SHOW", "EU-1"}, true);
  EXPECT_EQ(json.code, 0);
  // JSON gives the unset time as the zero time of year 1 and leaves out whatever was not detected.
  EXPECT_EQ(json.out, "{\n  \"detected_at\": \"0001-01-01T00:00:00Z\"\n}\n");
}

TEST_F(ClusterSoftwareTest, ShowProbed) {
  seed({"eu-1"}, "clu_0");
  cluster::Registry reg = stored();
  // The half second is there to show that the text output cuts the time to whole seconds. The
  // versions are given with frr first but must be printed by name, bird before frr, with short
  // names padded to four characters.
  reg.clusters[0].software = {.detected_at = base::Time::fromCivil(2026, 5, 1, 10, 0, 0, 500000000),
                              .bird = true,
                              .frr = true,
                              .versions = {{"frr", "FRRouting 8.4"}, {"bird", "BIRD 2.0.12"}}};
  ASSERT_TRUE(service_.store()->Replace(reg));
  auto r = runSoftware(service_, {"show", "eu-1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Cluster:  eu-1\nDetected: 2026-05-01T10:00:00Z\nSupport:  bird,frr\n"
            "Version bird: BIRD 2.0.12\nVersion frr : FRRouting 8.4\n");

  // Removes NO_COLOR for the rest of this test, and the terminal type is set as well so that the
  // result doesn't hang on the caller's environment. Both are put back when the objects go out of
  // scope.
  ScopedEnv colour("NO_COLOR", std::nullopt);
  ScopedEnv term("TERM", "xterm");
  // A detection time with nothing detected: the probe ran and found no software, which gives the
  // highlighted "none".
  reg.clusters[0].software = {.detected_at = base::Time::fromCivil(2026, 5, 1, 10, 0, 0)};
  ASSERT_TRUE(service_.store()->Replace(reg));
  auto coloured = runSoftware(service_, {"show"});
  EXPECT_NE(coloured.out.find(colorWarn("none")), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find(colorAccent("eu-1")), std::string::npos) << coloured.out;
}

TEST_F(ClusterSoftwareTest, LookupFailures) {
  // No active id is given, so a show without a name has nothing to resolve to.
  seed({"eu-1"});
  auto show = runSoftware(service_, {"show"});
  EXPECT_EQ(show.code, 1);
  EXPECT_EQ(show.err, "software show: no active cluster selected\n");
  auto scan = runSoftware(service_, {"scan", "nope"});
  EXPECT_EQ(scan.code, 1);
  EXPECT_EQ(scan.err, "software scan: cluster not found\n");
}

class ClusterSoftwareSshTest : public net::SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    // A skip in the base SetUp returns from that function alone. Without this check the setup
    // would go on without a server.
    if (IsSkipped()) return;
    if (!net::PluginStubUser::get().user()) GTEST_SKIP() << net::PluginStubUser::get().why();
    // Lists the test server's host key, so that the client's host check can find it.
    home_.write(".ssh/known_hosts", hostLine());
    cluster::Registry reg = cluster::newRegistry();
    reg.clusters.push_back(
        net::PluginStubUser::get().node(sshd()->port(), sshd()->clientKeyPath()));
    cluster::Cluster plain = commandNode();
    plain.id = "clu_plain";
    plain.name = "plain";
    reg.clusters.push_back(plain);
    // The stubbed node is the default target, so "plain" has to be named to be scanned.
    reg.active_cluster_id = "clu_stubbed";
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  ScopedEnv no_color_{"NO_COLOR", "1"};
};

TEST_F(ClusterSoftwareSshTest, Scan) {
  auto text = runSoftware(service_, {"scan"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "Software scan complete for \"stubbed\"\nSupport: kvm,lxc\n");

  // An explicit empty password is accepted. This node offers nothing to detect, so the scan
  // succeeds with "none".
  auto plain = runSoftware(service_, {"refresh", "--password", "", "plain"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Software scan complete for \"plain\"\nSupport: none\n");

  auto json = runSoftware(service_, {"scan", "stubbed"}, true);
  EXPECT_EQ(json.code, 0) << json.err;
  // The time of the scan isn't known beforehand, so it is read back from the registry. The
  // comparison also shows that the printed time is the stored one.
  const std::string detected = service_.Get("stubbed").value().software.detected_at.rfc3339Nano();
  EXPECT_EQ(json.out,
            "{\n  \"cluster\": \"stubbed\",\n  \"software\": {\n    \"detected_at\": \"" +
                detected +
                "\",\n    \"kvm\": true,\n    \"lxc\": true,\n    \"versions\": {\n      \"kvm\": "
                "\"9.0.0\",\n      \"lxc\": \"5.0.2\"\n    }\n  }\n}\n");
}

TEST_F(ClusterSoftwareSshTest, VersionsWithEscapesShowClean) {
  // The stub is shared through get(), so the switch is turned off right after the scan, before an
  // ASSERT could leave the test with it on.
  net::PluginStubUser::get().escapedVersion(true);
  auto scan = runSoftware(service_, {"scan"});
  net::PluginStubUser::get().escapedVersion(false);
  ASSERT_EQ(scan.code, 0) << scan.err;
  // Stored as the node printed it.
  EXPECT_EQ(service_.Get("stubbed").value().software.versions.at("lxc"),
            "5.0.2\x1b]52;c;ZXZpbA==\x07\x1b[2J\x1b" "c\xc2\x9b" "2J");

  auto text = runSoftware(service_, {"show"});
  EXPECT_EQ(text.code, 0) << text.err;
  // The line break straight after 5.0.2 shows that the sequences were dropped whole, including the
  // one that starts with the two-byte form of U+009B instead of an escape.
  EXPECT_NE(text.out.find("Version lxc : 5.0.2\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\x07'), std::string::npos) << text.out;

  std::ostringstream out, err;
  App app(out, err);
  // The general cluster view prints the same stored versions by itself, so it has to clean them
  // too.
  EXPECT_EQ(app.runClusterShow(service_, {}, false), 0) << err.str();
  EXPECT_NE(out.str().find("Soft lxc   : 5.0.2\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();

  // JSON keeps the value, escaped by the writer.
  auto json = runSoftware(service_, {"show"}, true);
  EXPECT_NE(json.out.find("5.0.2\\u001b]52;c;ZXZpbA==\\u0007"), std::string::npos) << json.out;
}

TEST_F(ClusterSoftwareSshTest, PluginWordsOfTheRunner) {
  // The first name holds an apostrophe and must reach virsh as one argument after "--", which the
  // stub's echo of its arguments shows. The cluster can be named before or after the action, or
  // left out to use the active one.
  const std::pair<Words, CommandOutput> cases[] = {
      {{"kvm", "start", "it's-vm", "--cluster", "stubbed"},
       {"virsh start argc=3 [--] [it's-vm]\n", 0}},
      {{"kvm", "-c", "stubbed", "start", "quiet"}, {"ok", 0}},
      {{"lxd", "stop"}, {"instance name is required", 1}},
      {{"bird"},
       {"support for bird was not detected on cluster \"stubbed\". If you think this is a mistake, "
        "run "
        "`cluster software scan \"stubbed\"` and retry",
        1}},
  };
  for (const auto& [words, want] : cases) {
    auto got = runPluginArgs(&service_, words);
    // Errors count as handled too: the missing instance name and the undetected bird come back as
    // output with code 1.
    EXPECT_TRUE(got.handled) << words.front();
    EXPECT_EQ(got.output, want) << words.front();
  }
}

}  // namespace
}  // namespace tarvik::cli
