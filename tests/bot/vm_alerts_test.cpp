/*
 * Tests the VM alert decision, the runbook trigger and the alert sender with fixed times instead
 * of the clock. The decision tests feed timelines of warning lists to one VMAlertState, which
 * remembers per node what was last sent and when. The sending tests take the whole path from a
 * virsh listing through the summary and the message to the fake server's record. The last fixtures
 * work on the registry behind AlertTest's service, where a runbook's steps run as commands.
 */
#include "bot/vm_alerts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "alert_fixture.h"
#include "base/fs.h"
#include "cli/cluster_runbook.h"
#include "support/fake_bot_api.h"

namespace tarvik::bot {
namespace {

using std::chrono::minutes;

const base::Time kAlertT0 = base::Time::fromCivil(2026, 12, 15, 12, 0, 0);
// The wording matters: whether a warning is critical is judged from its text alone, so these
// strings have the form that summarizeVMStates produces, as the long-names test below shows for
// both kinds.
const std::string kShutA = "1 VM(s) are shut off: a";
const std::string kShutAB = "2 VM(s) are shut off: a, b";
const std::string kBelow = "running VM count 0 is below min_running=1";

// One evaluation on a timeline. The minute counts from kAlertT0, not from the step before, so {0},
// {2}, {5} are two and then three minutes apart.
struct Step {
  int minute;
  cluster::StringList warnings;
  bool sent;
};

void runSteps(const std::vector<Step>& steps, const cluster::AlertRoutingPolicy& routing,
              const char* name) {
  // One state serves the whole timeline, since each step's answer depends on what earlier steps
  // sent. It starts empty at every call, which lets all timelines use the same node id.
  VMAlertState state;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // A mismatch does not end the run, so later steps may fail merely because the state already
    // went another way. Look at the first failing step of a name.
    EXPECT_EQ(state.decide("clu_web", s.warnings, routing, kAlertT0.add(minutes(s.minute))), s.sent)
        << name << " step " << i << " at minute " << s.minute;
  }
}

TEST(VMAlertDecision, ChangesSentBatchedAndCleared) {
  // A batching time of 0 selects the default of 5 minutes: in the held case below, the change is
  // still held at minute 4 and goes out at minute 5.
  const cluster::AlertRoutingPolicy batch5{.critical_immediate = false, .warning_batch_mins = 0};
  // A list is compared with the one last sent, not the one last seen. In the reverted case, minute
  // 7 differs from minute 2 but equals minute 0, so nothing goes out although the window is over.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"unchanged sends once", {{0, {kShutA}, true}, {1, {kShutA}, false}, {30, {kShutA}, false}}},
      {"a change after the window", {{0, {kShutA}, true}, {6, {kShutAB}, true}}},
      {"nothing while clear", {{0, {}, false}, {1, {}, false}}},
      // Held back in the window, sent at the first evaluation after it.
      {"held change goes out after the window",
       {{0, {kShutA}, true},
        {2, {kShutAB}, false},
        {4, {kShutAB}, false},
        {5, {kShutAB}, true},
        {6, {kShutAB}, false}}},
      // Back to what was sent: nothing to tell.
      {"held change reverted", {{0, {kShutA}, true}, {2, {kShutAB}, false}, {7, {kShutA}, false}}},
      // A clear resets both: the next warning goes out at once.
      {"clear resets", {{0, {kShutA}, true}, {1, {}, false}, {2, {kShutA}, true}}},
  };
  for (const auto& c : cases) runSteps(c.steps, batch5, c.name);
}

TEST(VMAlertDecision, BatchWindowFromTheRouting) {
  const cluster::AlertRoutingPolicy batch10{.critical_immediate = false, .warning_batch_mins = 10};
  // The end of the window belongs to the sending side: 9 minutes after the first alert the change
  // is held, at exactly 10 it is sent.
  runSteps({{0, {kShutA}, true}, {9, {kShutAB}, false}, {10, {kShutAB}, true}}, batch10, "10 min");
}

TEST(VMAlertDecision, CriticalImmediateSkipsTheBatch) {
  // The two policies differ only in critical_immediate, so the opposite answers at minute 1 to the
  // same warnings come from that flag alone.
  const cluster::AlertRoutingPolicy immediate{.critical_immediate = true, .warning_batch_mins = 5};
  const cluster::AlertRoutingPolicy batched{.critical_immediate = false, .warning_batch_mins = 5};
  // The critical alert leaves the batching time alone: a non-critical change
  // two minutes later is still held until minute 5.
  runSteps({{0, {kShutA}, true},
            {1, {kBelow, kShutA}, true},
            {2, {kShutAB}, false},
            {5, {kShutAB}, true}},
           immediate, "immediate");
  runSteps({{0, {kShutA}, true}, {1, {kBelow, kShutA}, false}}, batched, "not immediate");
  // A VM named with "below" or "min_running" is no running-count warning.
  runSteps({{0, {kShutA}, true}, {1, {"1 VM(s) are shut off: Below-min_running"}, false}},
           immediate, "below VM name");
}

TEST(VMAlertDecision, NodesAreApart) {
  // Both nodes share one state, one instant and one list. Without the node id in the record, the
  // second call would look like an unchanged repeat and return false.
  VMAlertState state;
  const cluster::AlertRoutingPolicy r{};
  EXPECT_TRUE(state.decide("a", {kShutA}, r, kAlertT0));
  EXPECT_TRUE(state.decide("b", {kShutA}, r, kAlertT0));
}

// A check that fails the same way every cycle is logged once, again when
// its error changes, and afresh after a check that worked.
TEST(VMAlertDecision, ARepeatedCheckErrorIsNewOnce) {
  VMAlertState state;
  const std::string no_kvm = "support for kvm was not detected";
  EXPECT_TRUE(state.newError("a", no_kvm));
  EXPECT_FALSE(state.newError("a", no_kvm));
  EXPECT_TRUE(state.newError("b", no_kvm)) << "nodes are apart";
  EXPECT_TRUE(state.newError("a", "ssh: connection refused"));
  // An empty text stands for a check that worked. It is not news itself, but it forgets the stored
  // error, so the same ssh text counts as new on the next line.
  EXPECT_FALSE(state.newError("a", ""));
  EXPECT_TRUE(state.newError("a", "ssh: connection refused"));
}

TEST(VMAlertDecision, CriticalWarnings) {
  // One running-count warning makes the whole list critical, here from second place.
  EXPECT_TRUE(criticalVMWarnings({kShutA, kBelow}));
  // These VM names contain both words of the running-count warning, so a search for the bare words
  // would wrongly take this shut-off line for a critical one.
  EXPECT_FALSE(criticalVMWarnings({"2 VM(s) are shut off: below, x-min_running"}));
  EXPECT_FALSE(criticalVMWarnings({}));
}

TEST(RunbookTrigger, DueWhenEverythingHolds) {
  // Due as it stands; each case spoils or adjusts a copy. The blanks around the id must not
  // matter, an empty last_triggered means no cooldown is running, and a cooldown of 0 selects the
  // default of 30 minutes: 29 minutes after a run is too early, 30 is enough.
  const cluster::RunbookTrigger on{.enabled = true,
                                   .on_vm_shutoff = true,
                                   .runbook_id = " rb ",
                                   .cooldown_mins = 0,
                                   .last_triggered = {}};
  cluster::VMStateSummary one_off;
  one_off.shut_off = 1;
  const struct {
    const char* name;
    std::function<void(cluster::RunbookTrigger&, cluster::VMStateSummary&)> change;
    int minutes_after;
    bool due;
  } cases[] = {
      {"never triggered", {}, 0, true},
      {"disabled", [](auto& t, auto&) { t.enabled = false; }, 0, false},
      {"not on shut-off", [](auto& t, auto&) { t.on_vm_shutoff = false; }, 0, false},
      {"no shut-off VM", [](auto&, auto& s) { s.shut_off = 0; }, 0, false},
      {"blank runbook", [](auto& t, auto&) { t.runbook_id = "  "; }, 0, false},
      {"inside the default cooldown", [](auto& t, auto&) { t.last_triggered = kAlertT0; }, 29,
       false},
      {"at the default cooldown", [](auto& t, auto&) { t.last_triggered = kAlertT0; }, 30, true},
      {"own cooldown",
       [](auto& t, auto&) {
         t.last_triggered = kAlertT0;
         t.cooldown_mins = 5;
       },
       5, true},
  };
  for (const auto& c : cases) {
    // Fresh copies per case, so that a change such as enabled = false does not reach the next one.
    auto t = on;
    auto s = one_off;
    // The first case has no change, and calling an empty std::function would throw.
    if (c.change) c.change(t, s);
    EXPECT_EQ(runbookTriggerDue(t, s, kAlertT0.add(minutes(c.minutes_after))), c.due) << c.name;
  }
}

TEST(VMAlertText, CountsNamesAndWarningsEscaped) {
  cluster::Cluster node;
  node.name = "web<1>";
  cluster::VMStateSummary s;
  s.running = 1;
  s.shut_off = 2;
  // The terminal colour sequence has to go as a whole, not just its escape byte: the expected text
  // reads it's-vm. The ampersand becomes an entity, while the apostrophe stays as it is.
  s.shut_off_names = {"a&b", "it's\x1b[31m-vm"};
  s.warnings = {"2 VM(s) are shut off: a&b, it's-vm"};
  EXPECT_EQ(vmAlertHTML(node, s),
            "⚠️ <b>VM alerts</b>\n<b>Cluster:</b> web&lt;1&gt;\n<b>Running:</b> 1  <b>Shut "
            "off:</b> 2\n"
            "<b>Shut off VM:</b> a&amp;b, it's-vm\n• 2 VM(s) are shut off: a&amp;b, it's-vm");
  // Without names and warnings their lines disappear altogether and the text ends right after the
  // counts, with no trailing newline.
  s.shut_off_names.clear();
  s.warnings.clear();
  EXPECT_EQ(vmAlertHTML(node, s),
            "⚠️ <b>VM alerts</b>\n<b>Cluster:</b> web&lt;1&gt;\n<b>Running:</b> 1  <b>Shut "
            "off:</b> 2");
}

// VM alerts of node "web" sent to user 42 of the local Bot API server.
class VMAlertSendTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "123456:AA-vm_alert_token";

  // Goes through the fixture's state at the same instant each time, so a repeat of a delivered
  // summary returns false. A refused send returns false too, which is why the refusal test also
  // looks at the log.
  bool send(const cluster::VMStateSummary& summary) {
    return sendVMAlert(state_, node_, summary,
                       {.critical_immediate = true, .warning_batch_mins = 5}, kAlertT0,
                       sendToUsers(ctx_, client_, users_, log_));
  }
  // `count` shut-off VMs named with 31 characters each, none running.
  static cluster::VMStateSummary shutOff(int count) {
    // Starts from virsh text rather than a hand-filled summary, so the names and warnings are the
    // ones the parser and the summary really give. With min_running at 1 and nothing running, the
    // critical count warning is there as well.
    std::string listing = " Id   Name   State\n------------\n";
    // The length is 3 for "vm-", 3 for the digits, 1 for the dash and 24 for the filler, 31 in
    // all. Three digits keep it constant up to 1000 VMs.
    for (int i = 0; i < count; ++i) listing += fmt::format(" -    vm-{:03}-{}   shut off\n", i, std::string(24, 'x'));
    return cluster::summarizeVMStates(cluster::parseVirshListStates(listing),
                                      {.enabled = true, .warn_on_shutoff = true, .min_running = 1},
                                      kAlertT0);
  }

  // Members are built in the order they are declared: the client needs the server's address and
  // the line log needs its stream, so server_ stays above client_ and log_out_ above log_.
  testing::FakeBotApi server_{kToken};
  TelegramClient client_{server_.base(), kToken};
  base::Context ctx_ = base::Context::background();
  std::vector<std::int64_t> users_{42};
  std::ostringstream log_out_;
  LineLog log_{log_out_};
  VMAlertState state_;
  cluster::Cluster node_{.id = "clu_web", .name = "web"};
};

TEST_F(VMAlertSendTest, ManyLongNamesFitTheMessage) {
  // 150 names of 31 characters make 4650 before any separator, more than the 4096 characters
  // Telegram takes in one message, so the list of names has to be cut.
  const cluster::VMStateSummary summary = shutOff(150);
  ASSERT_EQ(summary.shut_off_names.size(), 150u);
  ASSERT_EQ(summary.shut_off_names[0].size(), 31u);
  ASSERT_TRUE(send(summary)) << log_out_.str();
  const auto sent = server_.sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& text = sent[0].text;
  EXPECT_LE(text.size(), kTelegramTextLimit);
  // A refused send would have left a line here, as the next test shows, so the text was cut to fit
  // before it was sent.
  EXPECT_EQ(log_out_.str(), "");
  // The names that fit and the count of the rest make the 150.
  const std::string label = "<b>Shut off VM:</b> ";
  const auto from = text.find(label) + label.size();
  const std::string line = text.substr(from, text.find('\n', from) - from);
  const auto more = line.rfind(" and ");
  ASSERT_NE(more, std::string::npos) << line;
  ASSERT_TRUE(line.ends_with(" more")) << line;
  // The separator " and " is five characters long, so the number starts at more + 5; std::stoi
  // stops at the blank before "more".
  const int rest = std::stoi(line.substr(more + 5));
  const std::string listed = line.substr(0, more);
  // The names hold no commas, so n listed names have n - 1 of them between them.
  const auto shown = std::count(listed.begin(), listed.end(), ',') + 1;
  EXPECT_GT(rest, 0);
  EXPECT_EQ(shown + rest, 150);
  // The last listed name must be the whole name at index shown - 1: the cut falls between names,
  // not inside one, and keeps their order.
  EXPECT_TRUE(listed.ends_with(summary.shut_off_names[static_cast<std::size_t>(shown - 1)])) << listed;
  // The warnings follow whole.
  EXPECT_TRUE(text.ends_with("\n• 150 VM(s) are shut off: " +
                             cluster::joinNamesLimit(summary.shut_off_names, 12) +
                             "\n• running VM count 0 is below min_running=1"))
      << text;
}

TEST_F(VMAlertSendTest, ARefusedAlertIsLoggedAndNotRecordedAsSent) {
  const cluster::VMStateSummary summary = shutOff(2);
  // Two refusals are needed because the client tries once more after the first; with a single one
  // the alert would get through. The 0 is the time to wait before that retry, which keeps the test
  // fast.
  server_.throttleSends(2, 0);  // the retry is refused too
  EXPECT_FALSE(send(summary));
  EXPECT_TRUE(server_.sent().empty());
  // Two refused attempts leave one line: the failure is logged after the retry, not per attempt.
  EXPECT_EQ(log_out_.str(), "telegram sendMessage: HTTP 429: Too Many Requests: retry after 0\n");
  // Nothing was recorded: the same warnings go out at the next evaluation.
  EXPECT_TRUE(send(summary));
  EXPECT_EQ(server_.sent().size(), 1u);
  // The delivered alert is on record now, so the same warnings are an unchanged repeat.
  EXPECT_FALSE(send(summary));
}

class VMAlertEvaluateTest : public AlertTest {};

// A node whose check fails the same way at every pass is logged once.
TEST_F(VMAlertEvaluateTest, ACheckThatKeepsFailingIsLoggedOnce) {
  auto reg = service_.store()->Load().value();
  reg.clusters[0].vm_alerts.enabled = true;  // its key path is empty: the check fails
  ASSERT_TRUE(service_.store()->Replace(reg));
  // Must outlive the passes: it holds the last error of the node, and a new state per pass would
  // log the failure three times.
  VMAlertState state;
  for (int pass = 0; pass < 3; ++pass)
    evaluateVMAlerts(base::Context::background(), service_, state, log_, sink());
  const std::string log = log_out_.str();
  EXPECT_NE(log.find("vm-alert worker: web: "), std::string::npos) << log;
  // First and last match at one place mean exactly one line. The check above is needed as well,
  // because without any line both searches give npos and would compare equal.
  EXPECT_EQ(log.find("vm-alert worker: web: "), log.rfind("vm-alert worker: web: ")) << log;
}

class RunbookRunTest : public AlertTest {};

TEST_F(RunbookRunTest, MissingRunbookAndFailedStep) {
  auto missing = executeRunbookByID(service_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "runbook not found: nope");

  cluster::Runbook rb;
  rb.id = "fix";
  rb.name = "Fix it";
  // The blank command does not fail the run: the error below names the third step, so the first
  // two were passed.
  rb.steps = {{.title = "blank", .command = "  "},
              {.title = "list", .command = "cluster list"},
              {.title = "broken", .command = "cluster no-such-word"},
              {.title = "never", .command = "cluster list"}};
  ASSERT_TRUE(service_.AddRunbook(rb));
  // The lookup ignores surrounding blanks and letter case, so this finds "fix".
  auto failed = executeRunbookByID(service_, " FIX ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "step failed: broken");

  rb.id = "ok";
  rb.name = "Fine";
  rb.steps = {{.title = "list", .command = "cluster list"}};
  ASSERT_TRUE(service_.AddRunbook(rb));
  EXPECT_TRUE(executeRunbookByID(service_, "ok"));
}

TEST_F(RunbookRunTest, ATriggerRunsItsRunbookWithTheRefusalsOfTheChannelThatSetIt) {
  // The exported file is the evidence that the step really ran, independent of the status
  // returned.
  const std::string report = tmp_.file("out/report.json");
  ASSERT_TRUE(service_.AddRunbook({.id = "export",
                                   .name = "Export",
                                   .steps = {{.title = "Export report",
                                              .command = "cluster report export --out " + report}}}));
  const struct {
    cli::Channel channel;
    bool writes;
  } cases[] = {// The chat sets a trigger nobody has set; the terminal changes any.
               {cli::Channel::chat, false},
               {cli::Channel::terminal, true}};
  for (const auto& c : cases) {
    // The channel is all that differs between the two passes. runTriggeredRunbook is not told of
    // it, so the different outcomes have to come from what the stored trigger keeps about who set
    // it.
    auto options = cli::kRunbookStepOptions;
    options.channel = c.channel;
    const auto set = cli::runBrannocScopedCommand(
        &service_, service_.ConfigPath(),
        "cluster runbook-trigger set web --enabled --on-vm-shutoff --runbook-id export", options);
    ASSERT_EQ(set.code, 0) << set.text;
    const auto st = runTriggeredRunbook(service_, service_.GetRunbookTrigger("web").value());
    EXPECT_EQ(base::fs::exists(report), c.writes) << cli::channelOrigin(c.channel);
    if (c.writes) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "step failed: Export report");
    }
    // Clears the evidence for the next pass. After the chat's pass there is no file, which
    // std::filesystem::remove does not treat as an error.
    std::filesystem::remove(report);
  }
}

}  // namespace
}  // namespace tarvik::bot
