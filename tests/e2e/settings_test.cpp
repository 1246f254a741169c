// The settings view and the lock screen as a person uses them: the built
// tarvik in tmux, our agent over pinned TLS, a registry in a temporary HOME,
// and for the Telegram row the real bot worker against the local Bot API.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "cli/bot_daemon.h"
#include "e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/fake_bot_api.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

using testing::TmuxSession;

bool has(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

// Shared ground for the settings and lock tests: it seeds a registry, opens the dashboard in tmux
// on that registry, and ends the background processes a test may leave. The dashboard and the
// commands sent through run() are separate processes that meet only through the files under the
// temporary HOME.
class SettingsE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test gets as far as opening a
    // session.
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  ~SettingsE2ETest() override {
    // Workers run in sessions of their own and can outlive the dashboard, so a test that stops
    // halfway would leave one behind. This happens in the destructor, while the base class's home_
    // and config() still exist.
    for (pid_t p : cli::discoverTelegramBotPIDs(config())) ::kill(p, SIGKILL);
    if (base::fs::exists(home_.file("data/scheduler/daemon.pid")))
      run({"cluster", "schedule", "stop"});
  }

  // One node "local" (clu_a), active, reaching `agent` when given; or none.
  void seedRegistry(const testing::AgentProcess* agent, bool active = true,
                    const cluster::Telegram& telegram = {}) {
    // Each call saves a fresh registry over the former one, so a test can call it again to change
    // the setup between two dashboards. The node is stored in either case; with `active` false
    // only its id is not made the active one.
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster c = testing::loopbackNode("clu_a", "local");
    if (agent) c.agent = agentRecordFor(*agent);
    reg.clusters.push_back(c);
    if (active) reg.active_cluster_id = c.id;
    reg.telegram = telegram;
    ASSERT_TRUE(store().Save(reg));
  }

  std::unique_ptr<TmuxSession> open(std::vector<std::string> args,
                                    std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), testing::tarvikBinary());
    // map::insert keeps a key that is already there, so a value the caller passes in `env` wins
    // over these defaults.
    env.insert(
        {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"TZ", "UTC"}, {"NO_COLOR", "1"}});
    return std::make_unique<TmuxSession>(120, 40, args, env);
  }
  // Each character as a key of its own.
  void type(TmuxSession& s, const std::string& text) {
    for (char c : text) s.keys({std::string(1, c)});
  }
  std::string settingsFile() const { return home_.file("data/tui_settings.json"); }
  std::string auditLog() const { return home_.file("data/locker.audit.log"); }

  // Ends the dashboard and checks that it leaves the terminal as it found it: exit code 0,
  // alternate screen off, terminal modes as before. Pass "C-c" when the lock screen is up, since a
  // q there is typed into the password.
  void quit(TmuxSession& s, const char* key = "q") {
    s.keys({key});
    EXPECT_EQ(s.waitExit(), "0");
    EXPECT_EQ(s.display("#{alternate_on}"), "0");
    EXPECT_EQ(s.modesAfter(), s.modesBefore());
  }
};

TEST_F(SettingsE2ETest, RowsChangeTheMonitorAndOutliveARestart) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedRegistry(&agent);
  auto s = open({"tui", "--interval", "2s"});
  ASSERT_TRUE(s->waitText("refresh: 2s")) << s->screen();
  s->keys({"s"});
  ASSERT_TRUE(s->waitText("> Refresh interval: 2s")) << s->screen();
  s->keys({"Right"});
  ASSERT_TRUE(s->waitText("refresh: 5s")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "> Refresh interval: 5s"));

  s->keys({"Down"});
  ASSERT_TRUE(s->waitText("> Network page size: 8")) << s->screen();
  // Were each press to add one, 45 presses would take 8 to 53; the row has to stop at 50.
  for (int i = 0; i < 45; ++i) s->keys({"+"});
  ASSERT_TRUE(s->waitText("> Network page size: 50")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "network page size: 50"));

  s->keys({"j"});
  ASSERT_TRUE(s->waitText("> History range: 30d")) << s->screen();
  s->keys({"Left"});
  // The row changes at once but the history has to be loaded, so both are awaited on the same
  // screen.
  ASSERT_TRUE(s->waitScreen([](const std::string& screen) {
    return has(screen, "> History range: 7d") && has(screen, "history loaded: ") &&
           has(screen, " snapshots (7d)");
  })) << s->screen();

  // The whole file is compared, so key order, indentation and the final newline count. The 5s
  // chosen above is stored as 5000 milliseconds.
  EXPECT_EQ(
      testing::readAll(settingsFile()),
      "{\n  \"refresh_millis\": 5000,\n  \"page_size\": 50,\n  \"history_range\": \"7d\"\n}\n");
  struct stat st {};
  // Only the permission bits are compared: the owner may read and write, others have no access.
  ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  quit(*s);

  // The same --interval 2s is given again, yet 5s must show: a stored setting wins over the
  // option.
  auto again = open({"tui", "--interval", "2s"});
  ASSERT_TRUE(again->waitText("refresh: 5s")) << again->screen();
  again->keys({"s"});
  ASSERT_TRUE(again->waitText("Network page size: 50")) << again->screen();
  EXPECT_TRUE(has(again->screen(), "History range: 7d"));
  quit(*again);
}

// The password set from the settings view, the lock engaged from another
// shell: the lock screen comes at the next tick, with or without a node.
class LockE2ETest : public SettingsE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(LockE2ETest, SetFromSettingsEngagedFromAnotherShell) {
  const bool active = GetParam();
  {
    seedRegistry(nullptr, active);
    auto s = open({"tui", "--interval", "1s"});
    ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
    s->keys({"s"});
    ASSERT_TRUE(s->waitText("Locker password: not set (Enter to set)")) << s->screen();
    // The selection starts on the first row, so one Up wraps round to the last, the locker
    // password.
    s->keys({"Up"});
    ASSERT_TRUE(s->waitText("> Locker password: not set")) << s->screen();
    s->keys({"Enter"});
    ASSERT_TRUE(s->waitText("locker: enter new password and press Enter")) << s->screen();
    // Three characters, one below the minimum of 4. They must show as exactly three stars: the
    // wait asks for three, the next check rules out a fourth.
    type(*s, "abc");
    ASSERT_TRUE(s->waitText("locker password: ***")) << s->screen();
    EXPECT_FALSE(has(s->screen(), "locker password: ****"));
    EXPECT_FALSE(has(s->screen(), "abc"));
    s->keys({"Enter"});
    ASSERT_TRUE(s->waitText("locker password too short (min 4)")) << s->screen();
    // This entry has to start empty. Were the refused "abc" still there, the first entry would be
    // "abcabcd" and the confirmation "abcd" would not match.
    type(*s, "abcd");
    s->keys({"Enter"});
    ASSERT_TRUE(s->waitText("locker: confirm password and press Enter")) << s->screen();
    type(*s, "abcd");
    s->keys({"Enter"});
    ASSERT_TRUE(s->waitText("locker password set and enabled")) << s->screen();
    EXPECT_TRUE(has(s->screen(), "TUI locker: enabled (re-lock every 6h)"));
    EXPECT_TRUE(has(s->screen(), "Locker password: set (Enter to replace)"));
    s->keys({"Enter"});  // a set password can be replaced
    ASSERT_TRUE(s->waitText("locker: enter new password and press Enter")) << s->screen();
    // Escape drops the replacement, so "abcd" stays the password that unlocks below.
    s->keys({"Escape"});
    ASSERT_TRUE(s->waitText("> Locker password: set (Enter to replace)")) << s->screen();

    auto lock = run({"locker", "lock"});
    ASSERT_EQ(lock.code, 0) << lock.err;
    ASSERT_TRUE(s->waitText("Session locked.")) << s->screen();
    EXPECT_TRUE(has(s->screen(), "Error: session locked: enter password"));
    // On the lock screen q is a password character and does not quit. It stays in the entry, so
    // the wrong password sent next is "qxyz".
    s->keys({"q"});
    ASSERT_TRUE(s->waitText("Password: *")) << s->screen();
    type(*s, "xyz");
    s->keys({"Enter"});
    ASSERT_TRUE(s->waitText("Error: invalid password")) << s->screen();
    EXPECT_FALSE(has(s->screen(), "Password: *"));  // the typed text is cleared
    // This unlocks only because the failed entry was cleared; otherwise the text sent would be
    // "qxyzabcd".
    type(*s, "abcd");
    s->keys({"Enter"});
    ASSERT_TRUE(s->waitText("unlocked")) << s->screen();
    EXPECT_FALSE(has(s->screen(), "Session locked."));

    ASSERT_EQ(run({"locker", "lock"}).code, 0);
    ASSERT_TRUE(s->waitText("Session locked.")) << s->screen();
    // The dashboard can be left while locked, without the password.
    quit(*s, "C-c");

    const std::string audit = testing::readAll(auditLog());
    for (const char* event :
         {"locker_set_password", "locker_locked", "locker_unlock_failed", "locker_unlocked"}) {
      EXPECT_TRUE(has(audit, event)) << event << "\n" << audit;
    }
    // The audit log records the events but must not hold the password.
    EXPECT_FALSE(has(audit, "abcd"));
  }
}

// The lock off when the dashboard opened, then set and engaged from another
// shell: the lock screen comes at the next tick, and a `!` line typed
// before a tick saw the lock runs nothing.
TEST_P(LockE2ETest, SetAndEngagedElsewhereWhileOpen) {
  seedRegistry(nullptr, GetParam());
  auto s = open({"tui", "--interval", "1s"});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  ASSERT_EQ(run({"locker", "set", "--password", "s3cret-pass"}).code, 0);
  ASSERT_EQ(run({"locker", "lock"}).code, 0);
  ASSERT_TRUE(s->waitText("Session locked.")) << s->screen();
  quit(*s, "C-c");

  // The lock is still engaged from the first half. It is turned off so that the second dashboard
  // opens unlocked.
  ASSERT_EQ(run({"locker", "disable", "--password", "s3cret-pass"}).code, 0);
  const std::string proof = home_.file("proof");
  // With a tick only once a minute, the lock engaged below is not expected to be noticed by a
  // tick. The check made when the line is entered has to catch it.
  auto slow = open({"tui", "--interval", "1m"});
  ASSERT_TRUE(slow->waitText("Session Header")) << slow->screen();
  slow->keys({"t"});
  ASSERT_TRUE(slow->waitText("state: ACTIVE")) << slow->screen();
  // The lock is engaged after the console is open and before the line is typed; the order is what
  // the test is about.
  ASSERT_EQ(run({"locker", "set", "--password", "s3cret-pass"}).code, 0);
  ASSERT_EQ(run({"locker", "lock"}).code, 0);
  // -l makes tmux send the text as literal characters instead of looking up key names, and -- ends
  // its options.
  slow->tmux({"send-keys", "-t", "0", "-l", "--", "!touch " + proof});
  slow->keys({"Enter"});
  ASSERT_TRUE(slow->waitText("Session locked.")) << slow->screen();
  quit(*slow, "C-c");
  EXPECT_FALSE(base::fs::exists(proof));
  // The closing quote right after ! shows that the log keeps only the mark, not the command typed
  // after it.
  EXPECT_TRUE(has(testing::readAll(auditLog()), "event=locker_blocked_command detail=\"!\""));
}

// Bool() gives false and true, so each TEST_P above runs once without an active node and once with
// one.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutANode, LockE2ETest, ::testing::Bool());

// Right stores the setting and starts the worker (its pid file), left stops
// it; without an allowed user the row says what is missing.
TEST_F(SettingsE2ETest, TelegramRowStartsAndStopsTheWorker) {
  const std::string token = "424242:settings-Secret_token";
  testing::FakeBotApi api(token);
  // A token but no allowed user: the row has to refuse to switch on.
  seedRegistry(nullptr, true, {.enabled = false, .token = token});
  {
    auto s = open({"tui"}, {{"TARVIK_TELEGRAM_API_BASE", api.base()}});
    s->keys({"s"});
    ASSERT_TRUE(s->waitText("Telegram bot: disabled, allowed users: 0")) << s->screen();
    // Three Downs go from the refresh interval past page size and history range to the Telegram
    // row; a row added above it changes this count.
    s->keys({"Down", "Down", "Down", "Right"});
    ASSERT_TRUE(
        s->waitText("telegram is not configured; use `bot telegram set --token ... --allow ...`"))
        << s->screen();
    quit(*s);
  }
  EXPECT_TRUE(cli::discoverTelegramBotPIDs(config()).empty());

  // The first dashboard has ended by now, so the new one reads this registry, with user 42
  // allowed, from its start.
  seedRegistry(nullptr, true, {.enabled = false, .token = token, .allowed_user_ids = {42}});
  auto s = open({"tui"}, {{"TARVIK_TELEGRAM_API_BASE", api.base()}});
  s->keys({"s"});
  ASSERT_TRUE(s->waitText("Telegram bot: disabled, allowed users: 1")) << s->screen();
  s->keys({"Down", "Down", "Down", "Right"});
  ASSERT_TRUE(s->waitText("telegram bot: enabled")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "> Telegram bot: enabled, allowed users: 1"));
  EXPECT_FALSE(has(s->screen(), "settings-Secret"));
  const std::string pid_file = home_.file("data/bot/telegram/bot.pid");
  auto pid = cli::readTelegramBotPID(pid_file);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_TRUE(pid->running);
  // Exactly one worker runs for this config, and it is the one the pid file names.
  EXPECT_EQ(cli::discoverTelegramBotPIDs(config()), std::vector<pid_t>{pid->pid});
  api.waitForCalls(1);  // the worker polls the Bot API

  s->keys({"Left"});
  ASSERT_TRUE(s->waitText("telegram bot: disabled")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "> Telegram bot: disabled, allowed users: 1"));
  // Once the row shows disabled, the process must be gone, its pid file removed and the registry
  // switched off.
  EXPECT_FALSE(base::process::running(pid->pid));
  EXPECT_TRUE(cli::discoverTelegramBotPIDs(config()).empty());
  EXPECT_FALSE(base::fs::exists(pid_file));
  EXPECT_FALSE(store().Load().value().telegram.enabled);
  EXPECT_FALSE(base::fs::exists(settingsFile()));  // the row never writes the file
  quit(*s);
}

// A worker that would refuse to start is not started, and the setting
// stays off.
TEST_F(SettingsE2ETest, TelegramRowRefusesWhatTheWorkerWouldRefuse) {
  const std::string token = "424242:settings-Secret_token";
  seedRegistry(nullptr, true, {.enabled = false, .token = token, .allowed_user_ids = {42}});
  // Plain http to a host that is not loopback. Names under .invalid are reserved and never
  // resolve, so the test cannot reach a real server.
  auto s = open({"tui"}, {{"TARVIK_TELEGRAM_API_BASE", "http://tarvik-api.invalid"}});
  s->keys({"s"});
  ASSERT_TRUE(s->waitText("Telegram bot: disabled, allowed users: 1")) << s->screen();
  s->keys({"Down", "Down", "Down", "Right"});
  ASSERT_TRUE(
      s->waitText("telegram update failed: invalid TARVIK_TELEGRAM_API_BASE: http is "
                  "allowed only to a loopback address"))
      << s->screen();
  EXPECT_TRUE(has(s->screen(), "> Telegram bot: disabled, allowed users: 1"));
  // The refusal must come before anything is started or stored: no pid file, no process, and
  // `enabled` still false.
  EXPECT_FALSE(base::fs::exists(home_.file("data/bot/telegram/bot.pid")));
  EXPECT_TRUE(cli::discoverTelegramBotPIDs(config()).empty());
  EXPECT_FALSE(store().Load().value().telegram.enabled);
  quit(*s);
}

// The children of `parent` that have ended and were never waited for.
std::vector<pid_t> zombieChildren(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = testing::readAll(entry.path() / "stat");
    // The second field of stat is the program name in parentheses, which may itself hold spaces or
    // a ')'. The last ')' is therefore the one that ends it: in "12 (a) b) Z 7" the state read is
    // Z and the parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state == 'Z') out.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return out;
}

// Workers started from the dashboard run in sessions of their own and,
// once stopped, are waited for: switched on and off three times, and the
// scheduler started and stopped from the console, it keeps no zombie.
TEST_F(SettingsE2ETest, WorkersItStartsLeaveNoZombie) {
  const std::string token = "424242:settings-Secret_token";
  testing::FakeBotApi api(token);
  seedRegistry(nullptr, true, {.enabled = false, .token = token, .allowed_user_ids = {42}});
  auto s = open({"tui"}, {{"TARVIK_TELEGRAM_API_BASE", api.base()}});
  s->keys({"s"});
  ASSERT_TRUE(s->waitText("Telegram bot: disabled, allowed users: 1")) << s->screen();
  const pid_t dashboard = s->programPid();
  ASSERT_GT(dashboard, 0);
  // The row stays selected through the rounds, so the way down is walked only once.
  s->keys({"Down", "Down", "Down"});
  for (int i = 0; i < 3; ++i) {
    s->keys({"Right"});
    ASSERT_TRUE(s->waitText("> Telegram bot: enabled")) << s->screen();
    auto pid = cli::readTelegramBotPID(home_.file("data/bot/telegram/bot.pid"));
    ASSERT_TRUE(pid) << pid.error().message();
    // A process whose session id is its own pid leads its session, so it is cut off from the
    // dashboard's terminal.
    EXPECT_EQ(::getsid(pid->pid), pid->pid);
    s->keys({"Left"});
    ASSERT_TRUE(s->waitText("> Telegram bot: disabled")) << s->screen();
  }
  s->keys({"t"});
  s->tmux({"send-keys", "-t", "0", "-l", "--", "cluster schedule start --interval 5s"});
  s->keys({"Enter"});
  ASSERT_TRUE(s->waitText("ok: cluster schedule start")) << s->screen();
  const pid_t scheduler =
      std::atoi(testing::readAll(home_.file("data/scheduler/daemon.pid")).c_str());
  // Needed before getsid: a missing or unreadable number gives 0, and getsid(0) would report on
  // the test itself.
  ASSERT_GT(scheduler, 0);
  EXPECT_EQ(::getsid(scheduler), scheduler);
  s->tmux({"send-keys", "-t", "0", "-l", "--", "cluster schedule stop"});
  s->keys({"Enter"});
  ASSERT_TRUE(s->waitText("ok: cluster schedule stop")) << s->screen();
  EXPECT_FALSE(base::process::running(scheduler));
  // A child is waited for a moment after it ends.
  std::vector<pid_t> zombies;
  // Up to 100 scans 50 ms apart, about 5 seconds. The condition assigns each scan, so `zombies`
  // holds the last result when the loop ends. The dashboard must still be running here, because
  // its children pass to another parent when it exits.
  for (int i = 0; i < 100 && !(zombies = zombieChildren(dashboard)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " zombie children";
  // The console stays open after a command and takes typed keys, so C-g comes first; only then
  // does q quit.
  s->keys({"C-g"});
  quit(*s);
}

}  // namespace
}  // namespace tarvik
