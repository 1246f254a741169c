#include <filesystem>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "support/pty_process.h"

namespace tarvik {
namespace {

using testing::readAll;

class ConfigTest : public E2ETest {};

TEST_F(ConfigTest, HelpAndUsage) {
  auto help = run({"config"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tarvik config <command> [options]\n\nCommands:\n"));
  EXPECT_TRUE(help.out.ends_with("  tarvik config import ./backup.enc --replace\n"));
  auto unknown = run({"config", "Export"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "unknown config command \"Export\"\n\n");
  EXPECT_EQ(unknown.out, help.out);

  auto no_path = run({"config", "import"});
  EXPECT_EQ(no_path.code, 2);
  EXPECT_EQ(no_path.err, "usage: tarvik config import <path> [--password <pw>] [--replace]\n");
  auto no_tty = run({"export", "x.enc"});
  EXPECT_EQ(no_tty.code, 2);
  EXPECT_EQ(no_tty.err, "export: --password is required when running from TUI/non-interactive session\n");
}

TEST_F(ConfigTest, ExportThenImportIntoAnotherHomeInBothModes) {
  seed({"web1", "db1"});
  const std::string bundle = home_.file("backup.enc");
  auto exported = run({"config", "export", "--password", "walnut-orbit", bundle});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported bundle: " + bundle +
                              "\nkeep the passphrase safe — without it the bundle cannot be restored\n");
  EXPECT_TRUE(readAll(bundle).starts_with("KADRIMEXP1:"));

  testing::TempDir other;
  const Env there = {{"HOME", other.path()}, {"TARVIK_CONFIG", other.file("cfg/clusters.enc")}};
  auto wrong = run({"import", bundle, "--password", "nope"}, there);
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(wrong.err.starts_with("import: import: ")) << wrong.err;

  auto merged = run({"import", bundle, "--password", "walnut-orbit"}, there);
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(merged.out, "Import mode: merge\nadded: 2  replaced: 0  total: 2\n");
  auto again = run({"config", "import", "--replace", "--password", "walnut-orbit", bundle}, there);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Import mode: replace\nadded: 2  replaced: 0  total: 2\n");
  auto imported = cluster::Store::NewStore(other.file("cfg/clusters.enc")).value().Load().value();
  ASSERT_EQ(imported.clusters.size(), 2u);
  EXPECT_EQ(imported.clusters[0].name, "web1");
}

TEST_F(ConfigTest, PromptsTwiceOnATerminalAndRefusesMismatchAndEmpty) {
  seed({"web1"});
  testing::ProcessOptions options;
  options.env = {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}};
  options.cwd = home_.path();
  const std::string exe = testing::tarvikBinary();

  auto ok = testing::runInPty({exe, "config", "export"}, options,
                              {{"Export passphrase: ", "pass-one\r"}, {"Confirm passphrase: ", "pass-one\r"}});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("Exported bundle: " + home_.file("tarvik-export.enc")), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("pass-one"), std::string::npos) << "echoed: " << ok.out;
  EXPECT_TRUE(std::filesystem::exists(home_.file("tarvik-export.enc")));

  auto mismatch = testing::runInPty({exe, "export", "b.enc"}, options,
                                    {{"Export passphrase: ", "a1\r"}, {"Confirm passphrase: ", "b2\r"}});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_NE(mismatch.out.find("export: passphrases do not match"), std::string::npos) << mismatch.out;

  auto empty = testing::runInPty({exe, "export", "c.enc"}, options,
                                 {{"Export passphrase: ", "\r"}, {"Confirm passphrase: ", "\r"}});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.out.find("export: empty passphrase is not allowed"), std::string::npos) << empty.out;
}

TEST_F(ConfigTest, AnInterruptAtThePromptEndsTheCommandAndGivesTheTerminalBack) {
  seed({"web1"});
  testing::ProcessOptions options;
  options.env = {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}};
  options.cwd = home_.path();
  auto r = testing::runInSizedPty({testing::tarvikBinary(), "config", "export"}, options,
                                  {{"Export passphrase: ", "\x03"}}, {});
  EXPECT_EQ(r.process.code, 1) << r.process.out;
  EXPECT_NE(r.process.out.find("export: interrupted"), std::string::npos) << r.process.out;
  EXPECT_TRUE(testing::sameModes(r.before, r.after)) << "echo left off";
  EXPECT_FALSE(std::filesystem::exists(home_.file("tarvik-export.enc")));
}

}  // namespace
}  // namespace tarvik
