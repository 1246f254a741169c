/*
 * Composes the shell script that installs and starts the agent on a node, and reads back the line
 * in which it reports how that went. agentDeployScript writes the variables and then four fixed
 * bodies in an order they depend on: helpers and exit trap, lock functions, taking the lock, and
 * the wait for the start word with the start step. The other end waits for "locked", uploads to
 * the staged names, sends "start" and reads the result. The deployment id runs through the staged
 * names, the staging mark and the result line, which lets parseDeployStepResult tell this result
 * from an older one.
 */
#include "cluster/agent_deploy_script.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "cluster/remote.h"

namespace tarvik::cluster {

using base::fail;
using base::Result;

namespace {

// Whatever the node's login files set: what the agent's files are made
// with, so that no other account on the node can read a secret or replace
// the binary the agent restarts from.
constexpr std::string_view kPrivateUmask = "umask 077\n";

// The script after its variables (the quoted paths, the port, the id).
// Every installed file F is staged as F.new and kept as F.old while the
// start step may still need it back. The new agent is started without the
// lock's descriptor (9) and the step's output channel (8), so that neither
// outlives the step.
constexpr std::string_view kDeployBody = R"SH(
tarvik_phase=locking
tarvik_lock_dir=
tarvik_holding=
tarvik_watchdog=
tarvik_old=
tarvik_new=
tarvik_moved=
tarvik_now() { date +%s; }
tarvik_is_pid() {
  case "$1" in ''|*[!0-9]*) return 1 ;; esac
  [ "$1" -gt 1 ]
}
is_our_agent() {
  tarvik_is_pid "$1" || return 1
  name=$(cat "/proc/$1/comm" 2>/dev/null || ps -p "$1" -o comm= 2>/dev/null)
  name=${name##*/}
  [ "$name" = tarvik-agent ]
}
# A process that ended but was not reaped yet counts as gone.
tarvik_alive() {
  kill -0 "$1" 2>/dev/null || return 1
  tarvik_state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ "$tarvik_state" != Z ]
}
# Waits up to $2 seconds for process $1 to end.
tarvik_wait_gone() {
  tarvik_until_gone=$(($(tarvik_now) + $2))
  while tarvik_alive "$1"; do
    [ "$(tarvik_now)" -lt "$tarvik_until_gone" ] || return 1
    sleep 0.2
  done
}
stop_agent() {
  kill "$1" 2>/dev/null
  tarvik_wait_gone "$1" "$2" && return 0
  if is_our_agent "$1"; then kill -9 "$1" 2>/dev/null; fi
  tarvik_wait_gone "$1" 2
}
tarvik_each() {
  for tarvik_f in "$tarvik_bin" "$tarvik_cert" "$tarvik_key" "$tarvik_config"; do
    "$@" "$tarvik_f" || return 1
  done
}
tarvik_drop_staged() { rm -f "$1.$tarvik_id.new"; }
# What other deployments staged: once this one holds the lock, none of
# them can use it any more.
tarvik_drop_foreign() {
  rm -f "$1.new"
  for tarvik_g in "$1".*.new; do
    [ "$tarvik_g" = "$1.$tarvik_id.new" ] || rm -f "$tarvik_g"
  done
}
tarvik_drop_backup() { rm -f "$1.old"; }
tarvik_backup() { rm -f "$1.old" && { [ ! -e "$1" ] || ln -f "$1" "$1.old" 2>/dev/null || cp -p "$1" "$1.old"; }; }
tarvik_install() { mv -f "$1.$tarvik_id.new" "$1"; }
tarvik_put_back() { if [ -e "$1.old" ]; then mv -f "$1.old" "$1"; else rm -f "$1"; fi; }
tarvik_result() {
  printf '%s %s\n' "$tarvik_id" "$(printf '%s' "$*" | tr '\n' ' ')" >"$tarvik_result.tmp" &&
    mv -f "$tarvik_result.tmp" "$tarvik_result"
}
# Ends this script with a terminate signal once the time $1 (seconds since
# the epoch) has passed: the tool has given up on it by then. The watchdog
# holds none of the script's descriptors, so it keeps neither the channel
# nor the lock.
tarvik_watch() {
  (
    while kill -0 "$$" 2>/dev/null; do
      if [ "$(tarvik_now)" -ge "$1" ]; then
        kill -TERM "$$" 2>/dev/null
        exit 0
      fi
      sleep 1
    done
  ) </dev/null >/dev/null 2>&1 8>&- 9>&- &
  tarvik_watchdog=$!
}
tarvik_unwatch() {
  [ -z "$tarvik_watchdog" ] || kill "$tarvik_watchdog" 2>/dev/null
  tarvik_watchdog=
}
# While the script waits for another's lock its standard input carries
# nothing (the tool sends the start word once the lock is held) but its
# end, when the tool has gone (stopped, or its connection closed): that
# ends the script at once. A line that does come early is kept for the
# start word.
tarvik_input_watch=
tarvik_watch_input() {
  {
    (
      if IFS= read -r tarvik_x; then
        printf '%s\n' "$tarvik_x" >"$tarvik_early"
      else
        kill -TERM "$$" 2>/dev/null
      fi
    ) <&7 >/dev/null 2>&1 7<&- 8>&- 9>&- &
  } 7<&0
  tarvik_input_watch=$!
}
tarvik_unwatch_input() {
  [ -n "$tarvik_input_watch" ] || return 0
  kill "$tarvik_input_watch" 2>/dev/null
  wait "$tarvik_input_watch" 2>/dev/null
  tarvik_input_watch=
}
# The agent of the installed files in the background, as no child of this
# shell (so that its end shows at once) and with the default signal
# dispositions; prints its pid.
tarvik_launch() {
  (trap - HUP INT PIPE TERM; nohup "$tarvik_bin" --config "$tarvik_config" >>"$tarvik_log" 2>&1 </dev/null 8>&- 9>&- & echo "$!")
}
# Waits up to 5 seconds until the agent of pid $1 says, in its log from
# line $2 on, that it listens, while it lives. Otherwise tarvik_reason gets
# its own last error line.
tarvik_await() {
  tarvik_until_up=$(($(tarvik_now) + 5))
  while tarvik_alive "$1"; do
    if tail -n +"$2" "$tarvik_log" 2>/dev/null | grep -q '^tarvik-agent .* listening on ' &&
      tarvik_alive "$1"; then
      return 0
    fi
    if [ "$(tarvik_now)" -ge "$tarvik_until_up" ]; then
      tarvik_reason="the agent did not listen within 5s"
      return 1
    fi
    sleep 0.2
  done
  tarvik_reason=$(tail -n +"$2" "$tarvik_log" 2>/dev/null | sed -n 's/^tarvik-agent: //p' | tail -n 1)
  [ -n "$tarvik_reason" ] || tarvik_reason=$(tail -n +"$2" "$tarvik_log" 2>/dev/null | sed '/^$/d' | tail -n 1)
  [ -n "$tarvik_reason" ] || tarvik_reason="the agent exited at start"
  return 1
}
# Puts the previous files back and starts the previous agent again; $1 is
# why. Nothing stops it half way.
tarvik_restore() {
  trap '' HUP INT PIPE TERM
  tarvik_phase=done
  if is_our_agent "$tarvik_new"; then stop_agent "$tarvik_new" 2; fi
  [ -z "$tarvik_moved" ] || tarvik_each tarvik_put_back
  tarvik_each tarvik_drop_staged
  tarvik_each tarvik_drop_backup
  if [ -z "$tarvik_old" ]; then
    tarvik_result reverted "$1"
    return
  fi
  tarvik_from=$(($(wc -l <"$tarvik_log" 2>/dev/null || echo 0) + 1))
  tarvik_back=$(tarvik_launch)
  if tarvik_await "$tarvik_back" "$tarvik_from"; then
    echo "$tarvik_back" >"$tarvik_pid_file"
    tarvik_result restarted "$tarvik_back" "$1"
  else
    tarvik_result failed "$1; the previous agent did not start again: $tarvik_reason"
  fi
}
tarvik_start() {
  tarvik_old=$(cat "$tarvik_pid_file" 2>/dev/null)
  if is_our_agent "$tarvik_old"; then stop_agent "$tarvik_old" 2; else tarvik_old=; fi
  # A tarvik-agent still listening on the agent port (one started from an
  # earlier install path) is stopped too, so that the new one can bind.
  if command -v ss >/dev/null 2>&1; then
    for pid in $(ss -lntp 2>/dev/null | grep -E "[:.]$tarvik_port[[:space:]]" | grep 'tarvik-agent' | sed -n 's/.*pid=\([0-9][0-9]*\).*/\1/p' | sort -u); do
      if is_our_agent "$pid"; then stop_agent "$pid" 1; fi
    done
  fi
  if ! tarvik_err=$(tarvik_each tarvik_backup 2>&1); then
    tarvik_restore "keep the installed files: $tarvik_err"
    return
  fi
  tarvik_moved=1
  if ! tarvik_err=$(tarvik_each tarvik_install 2>&1); then
    tarvik_restore "$tarvik_err"
    return
  fi
  chmod 0700 "$tarvik_bin"
  : >"$tarvik_log"
  tarvik_new=$(tarvik_launch)
  if ! tarvik_await "$tarvik_new" 1; then
    tarvik_restore "$tarvik_reason"
    return
  fi
  trap '' HUP INT PIPE TERM
  tarvik_phase=done
  echo "$tarvik_new" >"$tarvik_pid_file"
  tarvik_each tarvik_drop_backup
  tarvik_result started "$tarvik_new"
}
tarvik_end() {
  tarvik_rc=$?
  trap '' HUP INT PIPE TERM
  tarvik_unwatch
  tarvik_unwatch_input
  rm -f "$tarvik_early"
  [ -z "$tarvik_holding" ] || rm -f "$tarvik_staging"
  case "$tarvik_phase" in
    waiting) tarvik_each tarvik_drop_staged ;;
    starting)
      tarvik_restore "the start step was stopped by a signal"
      cat "$tarvik_result" >&8 2>/dev/null
      ;;
  esac
  [ -z "$tarvik_holding" ] || : >"$tarvik_holder_file"
  [ -z "$tarvik_lock_dir" ] || rm -rf "$tarvik_lock_dir"
  exit "$tarvik_rc"
}
trap tarvik_end EXIT
)SH";

// The lock: flock where the node has it; elsewhere a directory. Its holder
// records "<pid> <until> <id>" (in the lock file, or in the directory's
// pid file): a waiting deployment takes the lock over from a holder that
// is gone, that runs no deployment script, that never recorded itself, or
// that is past its time (one that still runs is terminated first, so that
// its own clean-up runs). A deployment that gives up names the lock, its
// holder and how to clear it. Every wait counts time.
constexpr std::string_view kLockWait = R"SH(
# Whether process $1 runs a deployment script.
tarvik_deploying() {
  tarvik_args=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null || ps -p "$1" -o args= 2>/dev/null)
  case "$tarvik_args" in *tarvik_lock_wait=*) return 0 ;; esac
  return 1
}
if command -v flock >/dev/null 2>&1; then
  tarvik_flock=1
  tarvik_holder_file=$tarvik_lock
else
  tarvik_flock=
  tarvik_holder_file=$tarvik_lock.d/pid
fi
# Takes the lock, or waits up to tarvik_lock_wait seconds for it; then
# tarvik_busy says why not.
tarvik_take_lock() {
  tarvik_give_up=$(($(tarvik_now) + tarvik_lock_wait))
  tarvik_unrecorded=
  tarvik_said_waiting=
  while :; do
    if [ -n "$tarvik_flock" ]; then
      flock -n 9 && return 0
    elif mkdir "$tarvik_lock.d" 2>/dev/null; then
      tarvik_lock_dir=$tarvik_lock.d
      return 0
    fi
    # The input is watched from the second look on: a lock taken over at
    # the first leaves no watcher that could be stopped half way through
    # a line that came early.
    if [ -z "$tarvik_said_waiting" ]; then
      echo waiting
      tarvik_said_waiting=1
    elif [ -z "$tarvik_input_watch" ]; then
      tarvik_watch_input
    fi
    tarvik_hpid= tarvik_huntil= tarvik_hid=
    { read -r tarvik_hpid tarvik_huntil tarvik_hid <"$tarvik_holder_file"; } 2>/dev/null
    tarvik_t=$(tarvik_now)
    tarvik_stale=
    if ! tarvik_is_pid "$tarvik_hpid"; then
      # A holder records itself as soon as it holds the lock.
      [ -n "$tarvik_unrecorded" ] || tarvik_unrecorded=$tarvik_t
      [ $((tarvik_t - tarvik_unrecorded)) -lt 5 ] || tarvik_stale="it never recorded its holder"
    else
      tarvik_unrecorded=
      if ! tarvik_alive "$tarvik_hpid"; then
        tarvik_stale="its holder $tarvik_hpid is gone"
      elif ! tarvik_deploying "$tarvik_hpid"; then
        tarvik_stale="its holder $tarvik_hpid runs no deployment"
      elif tarvik_is_pid "$tarvik_huntil" && [ "$tarvik_t" -gt "$tarvik_huntil" ]; then
        tarvik_stale="its holder $tarvik_hpid is past its time"
        kill -TERM "$tarvik_hpid" 2>/dev/null
        tarvik_wait_gone "$tarvik_hpid" 10
      fi
    fi
    if [ -n "$tarvik_stale" ] && [ -z "$tarvik_flock" ]; then
      echo "taking over $tarvik_lock.d: $tarvik_stale"
      rm -rf "$tarvik_lock.d"
      tarvik_unrecorded=
      continue
    fi
    if [ "$tarvik_t" -ge "$tarvik_give_up" ]; then
      if [ -n "$tarvik_flock" ]; then
        tarvik_what="$tarvik_lock (flock)"
        tarvik_clear="end process ${tarvik_hpid:-that holds it open}"
      else
        tarvik_what="$tarvik_lock.d"
        tarvik_clear="remove $tarvik_lock.d"
      fi
      if tarvik_is_pid "$tarvik_hpid"; then
        tarvik_who="process $tarvik_hpid"
        [ -z "$tarvik_hid" ] || tarvik_who="$tarvik_who (deployment $tarvik_hid)"
        if tarvik_is_pid "$tarvik_huntil"; then
          tarvik_who="$tarvik_who, for at most $((tarvik_huntil - tarvik_t))s more"
        fi
      else
        tarvik_who="a process that did not record itself"
      fi
      tarvik_busy="$tarvik_what is held by $tarvik_who; if no deployment is running, $tarvik_clear"
      return 1
    fi
    sleep 0.2
  done
}
)SH";

// What an earlier deployment, or a looser umask, left open to others is
// closed before anything is staged; the owner's own bits stay as they are.
constexpr std::string_view kLockBody = R"SH(
mkdir -p "$tarvik_bin_dir" "$tarvik_run_dir" "$tarvik_log_dir" || exit 1
chmod -R go= "$tarvik_dir" || exit 1
exec 9>>"$tarvik_lock" || exit 1
if ! tarvik_take_lock; then
  printf 'busy %s\n' "$tarvik_busy"
  exit 75
fi
tarvik_unwatch_input
tarvik_holding=1
printf '%s %s %s\n' "$$" "$(($(tarvik_now) + tarvik_hold + tarvik_start_wait))" "$tarvik_id" >"$tarvik_holder_file" || exit 1
tarvik_each tarvik_drop_foreign
rm -f "$tarvik_run_dir"/deploy.*.staging
: >"$tarvik_staging" || exit 1
tarvik_watch "$(($(tarvik_now) + tarvik_hold))"
)SH";

// Uploads create their files only while the staging mark exists (see
// uploadReader); it goes before the start step and at the end, whichever
// way the script ends.
constexpr std::string_view kWaitAndStart = R"SH(
tarvik_phase=waiting
echo locked
if [ -e "$tarvik_early" ]; then
  IFS= read -r tarvik_word <"$tarvik_early"
  rm -f "$tarvik_early"
else
  IFS= read -r tarvik_word || exit 0
fi
rm -f "$tarvik_staging"
tarvik_unwatch
[ "$tarvik_word" = start ] || exit 0
exec 8>&1 >/dev/null 2>&1
tarvik_phase=starting
tarvik_start
cat "$tarvik_result" >&8
exit 0
)SH";

// Writes one assignment line with the value quoted for the shell, so that a home directory with a
// space in it stays one word. The name goes in as it is and must be a valid shell name; the
// callers pass literals. Numbers are written without this function, as they need no quoting.
std::string variable(std::string_view name, std::string_view value) {
  return fmt::format("{}={}\n", name, shellQuote(value));
}

// Both scripts need these three, and sharing them keeps both on the same lock and result file. The
// wait is written as a bare number that the shell uses as seconds, so 30 gives
// tarvik_lock_wait=30. The name of that variable matters: tarvik_deploying recognises another
// deployment by finding "tarvik_lock_wait=" in its arguments, so a new name has to be changed
// there as well.
std::string lockVariables(const AgentPaths& paths, const DeployLimits& limits) {
  return variable("tarvik_lock", paths.lock) + variable("tarvik_result", paths.result) +
         fmt::format("tarvik_lock_wait={}\n", limits.lock_wait.count());
}

// Maps the words that tarvik_start and tarvik_restore pass to tarvik_result. The first means the
// new agent runs; the second, that it did not come up and the previous one runs again; the third,
// that there was no previous agent to bring back; the last, that the previous agent did not start
// again either. A word added in the script must be added here too, or parseDeployStepResult passes
// over its line.
std::optional<DeployStepResult::End> endNamed(std::string_view word) {
  using End = DeployStepResult::End;
  if (word == "started") return End::started;
  if (word == "restarted") return End::restarted;
  if (word == "reverted") return End::reverted;
  if (word == "failed") return End::failed;
  return std::nullopt;
}

// "<first word> <rest>" of `text`.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  // One space is taken off and the rest is left as it is: "a b c" gives "a" and "b c". Both parts
  // are views into the text given, which must outlive them.
  auto space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// The first line of `text` and what follows it.
std::pair<std::string_view, std::string_view> cutLine(std::string_view text) {
  // The line feed goes into neither part. A last line without one comes back whole with nothing
  // after it, which is what ends the loop in parseDeployStepResult.
  auto end = text.find('\n');
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end + 1)};
}

}  // namespace

std::string agentDeployScript(const AgentPaths& paths, std::int64_t port, std::string_view id,
                              const DeployLimits& limits) {
  // The umask has to precede everything that creates a file. With 077 a new file gets at most mode
  // 0600 and a new directory 0700, and this covers the lock file, the log and the result as well.
  std::string s(kPrivateUmask);
  s += kExitOnStopSignals;
  s += "\n";
  // For /home/u/.tarvik/deploy.lock this is /home/u/.tarvik. kLockBody removes all group and other
  // permissions below it, so that 0750 becomes 0700.
  s += variable("tarvik_dir", base::path::dir(paths.lock));
  // The id becomes part of file names and is compared as the first word of the result line, so it
  // must not be empty or contain a slash, a space or a line feed.
  s += variable("tarvik_id", id);
  s += variable("tarvik_staging", stagingMark(paths, id));
  // While the script waits for the lock, a background reader watches its input and keeps a line
  // that comes too soon in this file. kWaitAndStart then takes the start word from here instead of
  // from the input. The run directory exists by then, as kLockBody makes it before it waits.
  s += variable("tarvik_early", fmt::format("{}/deploy.{}.early", paths.run_dir, id));
  // The hold is the time allowed from taking the lock to the start word, after which the watchdog
  // ends the script. The start time is added for the deadline recorded in the lock. With 100 and
  // 30, a lock taken at second 1000 has its watchdog act at 1100 and counts as overdue to others
  // after 1130.
  s += fmt::format("tarvik_hold={}\ntarvik_start_wait={}\n", limits.hold.count(),
                   limits.start.count());
  // Used to find a running agent that the pid file does not name. The script looks for the port
  // between a colon or dot and a space, so 19090 does not match 119090.
  s += fmt::format("tarvik_port={}\n", port);
  s += variable("tarvik_bin_dir", paths.bin_dir) + variable("tarvik_run_dir", paths.run_dir) +
       variable("tarvik_log_dir", paths.log_dir);
  // tarvik_each walks through the first four as one set, to back up, install or put back. It stops
  // at the first failure, so an install may get half way; tarvik_restore then returns all four to
  // their earlier state, and a file without an .old copy is removed because it was not there
  // before.
  s += variable("tarvik_bin", paths.binary) + variable("tarvik_cert", paths.cert) +
       variable("tarvik_key", paths.key) + variable("tarvik_config", paths.config) +
       variable("tarvik_pid_file", paths.pid_file) + variable("tarvik_log", paths.log);
  // kLockWait uses the lock's path as soon as the shell reaches it, to choose its holder file, so
  // the assignments must stand ahead of the bodies.
  s += lockVariables(paths, limits);
  // This part defines functions, sets starting values and installs the exit trap, but changes
  // nothing on the node yet. The trap goes by tarvik_phase: in waiting it drops the staged files,
  // in starting it restores the previous agent, and in locking or done it does neither. Because it
  // is in place before the lock is asked for, a script that ends while waiting also stops its
  // helper processes, and it leaves the holder's record alone unless tarvik_holding is set.
  s += kDeployBody;
  // Follows the helpers it calls and precedes kLockBody, which calls tarvik_take_lock. The loop
  // looks about every 0.2 s: with a wait of 30 begun at second 1000, it gives up at the first
  // failed look from 1030 on. A stale lock directory is removed and tried for again at once. A
  // stale flock is just tried again, since the kernel frees it when the last descriptor on it
  // closes.
  s += kLockWait;
  // The holder is recorded before other deployments' staged files are removed, as only the one
  // with the lock may do that. The staging mark is made after the old marks are deleted, because
  // the pattern that deletes them matches this deployment's mark too. Exit status 75 with a "busy"
  // line means the lock was not obtained.
  s += kLockBody;
  // After "locked" the script blocks until a line arrives. End of input or a word other than
  // "start" exits with status 0, and the trap drops the staged files. The mark is removed before
  // the start step so that uploads have ended when the files are installed, and the watchdog is
  // stopped so that it cannot interrupt that step. Ordinary output is then discarded, leaving
  // descriptor 8 to carry the result line.
  s += kWaitAndStart;
  return s;
}

// Fetches a result when the start step's own output is not at hand. It waits for a running
// deployment to release the lock, then prints the result file, which tarvik_result replaces by a
// rename and so is read whole. When the wait runs out the file is printed all the same; it may
// then hold an older deployment's line, which the id check in parseDeployStepResult passes over.
std::string agentDeployResultScript(const AgentPaths& paths, const DeployLimits& limits) {
  // Opening the lock file for appending creates it if need be and leaves the holder's record in it
  // intact.
  return std::string(kPrivateUmask) + lockVariables(paths, limits) +
         R"SH(exec 9>>"$tarvik_lock" || exit 1
if command -v flock >/dev/null 2>&1; then
  flock -w "$tarvik_lock_wait" 9
else
  tarvik_give_up=$(($(date +%s) + tarvik_lock_wait))
  while [ -d "$tarvik_lock.d" ] && [ "$(date +%s)" -lt "$tarvik_give_up" ]; do
    sleep 0.2
  done
fi
cat "$tarvik_result"
)SH";
}

std::string stagedPath(std::string_view installed, std::string_view id) {
  // The script spells the same name as "$1.$tarvik_id.new", so the two must change together. For
  // /b/agent and id 7 this gives /b/agent.7.new. It lies beside the installed file, which lets mv
  // replace that file by a rename.
  return fmt::format("{}.{}.new", installed, id);
}

std::string stagingMark(const AgentPaths& paths, std::string_view id) {
  // kLockBody clears old marks by the pattern deploy.*.staging in the run directory, so the name
  // has to keep that form. Id 7 gives deploy.7.staging.
  return fmt::format("{}/deploy.{}.staging", paths.run_dir, id);
}

Result<DeployStepResult> parseDeployStepResult(std::string_view output, std::string_view id) {
  std::optional<DeployStepResult> found;
  while (!output.empty()) {
    auto [line, after] = cutLine(output);
    // Moving on before any of the checks lets them skip a line with continue without reading it
    // again.
    output = after;
    auto [word, rest] = firstWord(base::trimSpace(line));
    // Other output, such as "locked", and results of other deployments do not start with this id.
    // An empty id would equal the first word of a blank line, so it matches nothing.
    if (word != id || id.empty()) continue;
    auto [end_word, detail] = firstWord(rest);
    auto end = endNamed(end_word);
    if (!end) continue;
    DeployStepResult r{.end = *end};
    // These two ends carry a process id before the reason. With id 7, "7 restarted 4211 the agent
    // did not listen within 5s" gives pid 4211 and the remaining words as the reason, while "7
    // started 4211" leaves the reason empty.
    if (*end == DeployStepResult::End::started || *end == DeployStepResult::End::restarted) {
      auto [pid, reason] = firstWord(detail);
      r.pid = std::string(pid);
      r.reason = std::string(reason);
    } else {
      // The other two have no process id, so all that follows is the reason: "7 reverted the agent
      // exited at start" keeps the pid empty.
      r.reason = std::string(detail);
    }
    // A later matching line replaces an earlier one, so the last result in the output counts.
    found = std::move(r);
  }
  // Reached for empty output too, and when the lines that are there belong to another id or carry
  // an unknown word.
  if (!found) return fail("no result from the start step");
  return *found;
}

}  // namespace tarvik::cluster
