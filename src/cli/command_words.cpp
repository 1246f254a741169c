/*
 * Resolves the sub-word of a command family, such as "rm" after "cluster tag", against constant
 * tables that map each accepted spelling to one canonical word. Both lookups go through one
 * search, which picks the family's row, reads the word the way that row asks and hands back the
 * matching entry. One lookup then builds the full command name from the canonical word, the other
 * returns the word as it was compared. The tables are constexpr and no lookup keeps state, so
 * calls may come in any order.
 */
#include "cli/command_words.h"

#include "base/text.h"

namespace tarvik::cli {
namespace {

constexpr SubWord kBotWords[] = {{"telegram", "telegram"}, {"tg", "telegram"}};
constexpr SubWord kTelegramWords[] = {{"set", "set"},         {"show", "show"},
                                      {"disable", "disable"}, {"restart", "restart"},
                                      {"logs", "logs"},       {"run", "run"}};
constexpr SubWord kLockerWords[] = {{"status", "status"},   {"set", "set"},
                                    {"unlock", "unlock"},   {"lock", "lock"},
                                    {"disable", "disable"}, {"logs", "logs"}};
constexpr SubWord kConfigWords[] = {{"export", "export"}, {"import", "import"}};
constexpr SubWord kAgentWords[] = {
    {"status", "status"},         {"update", "update"},        {"upgrade", "update"},
    {"reinstall", "update"},      {"versions", "versions"},    {"version-list", "versions"},
    {"adopt-auth", "adopt-auth"}, {"sync-auth", "adopt-auth"}, {"repair-auth", "adopt-auth"}};
constexpr SubWord kShowSetWords[] = {{"show", "show"}, {"set", "set"}};
constexpr SubWord kAlertVMWords[] = {{"show", "show"}, {"set", "set"}, {"check", "check"}};
constexpr SubWord kDriftWords[] = {{"ack", "ack"}, {"baseline", "baseline"}};
constexpr SubWord kTagWords[] = {{"ls", "ls"}, {"list", "ls"}, {"show", "ls"},  {"add", "add"},
                                 {"rm", "rm"}, {"del", "rm"},  {"remove", "rm"}};
constexpr SubWord kSoftwareWords[] = {{"show", "show"}, {"scan", "scan"}, {"refresh", "scan"}};
constexpr SubWord kReportWords[] = {{"export", "export"}};
// "run" is a spelling of "install" here, while the backup, runbook and bot tables keep "run" as a
// command of its own.
constexpr SubWord kRepoTunnelWords[] = {{"status", "status"},
                                        {"gateway-script", "gateway-script"},
                                        {"gateway-setup", "gateway-setup"},
                                        {"enable", "enable"},
                                        {"on", "enable"},
                                        {"disable", "disable"},
                                        {"off", "disable"},
                                        {"install", "install"},
                                        {"run", "install"}};
// The plurals resolve to the singular, and only the singular heads a row in kFamilies: the words
// below "targets" are found under "cluster backup target".
constexpr SubWord kBackupWords[] = {{"run", "run"},
                                    {"target", "target"},
                                    {"targets", "target"},
                                    {"plan", "plan"},
                                    {"plans", "plan"}};
constexpr SubWord kBackupTargetWords[] = {{"ls", "ls"},     {"list", "ls"},  {"show", "ls"},
                                          {"add", "add"},   {"rm", "rm"},    {"del", "rm"},
                                          {"remove", "rm"}, {"test", "test"}};
constexpr SubWord kBackupPlanWords[] = {{"ls", "ls"},     {"list", "ls"}, {"show", "ls"},
                                        {"add", "add"},   {"rm", "rm"},   {"del", "rm"},
                                        {"remove", "rm"}, {"run", "run"}};
// "show" is a separate command here; in the tag, backup and schedule tables it is a spelling of
// "ls".
constexpr SubWord kRunbookWords[] = {{"ls", "ls"},   {"list", "ls"},  {"show", "show"},
                                     {"run", "run"}, {"add", "add"},  {"rm", "rm"},
                                     {"del", "rm"},  {"remove", "rm"}};
constexpr SubWord kScheduleWords[] = {
    {"add", "add"},      {"ls", "ls"},     {"list", "ls"},       {"show", "ls"},
    {"rm", "rm"},        {"del", "rm"},    {"remove", "rm"},     {"run-due", "run-due"},
    {"start", "start"},  {"stop", "stop"}, {"status", "status"}, {"logs", "logs"},
    {"worker", "worker"}};

// The search takes the first row whose command equals the family, so each family needs exactly one
// row, and a nested family such as "cluster backup plan" needs its own beside its parent's. A word
// table without a row here is never searched.
constexpr CommandFamily kFamilies[] = {
    {"bot", kBotWords},
    {"bot telegram", kTelegramWords},
    {"locker", kLockerWords},
    {"config", kConfigWords, /*exact=*/true},
    {"cluster agent", kAgentWords},
    {"cluster alert", kShowSetWords, /*exact=*/true},
    {"cluster alert-vm", kAlertVMWords},
    {"cluster alert-routing", kShowSetWords},
    {"cluster runbook-trigger", kShowSetWords},
    {"cluster drift", kDriftWords},
    {"cluster drift baseline", kShowSetWords},
    {"cluster tag", kTagWords},
    {"cluster kvm-tag", kTagWords},
    {"cluster software", kSoftwareWords},
    {"cluster report", kReportWords},
    {"cluster repo-tunnel", kRepoTunnelWords},
    {"cluster backup", kBackupWords},
    {"cluster backup target", kBackupTargetWords},
    {"cluster backup plan", kBackupPlanWords},
    {"cluster runbook", kRunbookWords},
    {"cluster schedule", kScheduleWords},
};

}  // namespace

std::span<const CommandFamily> commandFamilies() { return kFamilies; }

namespace {

// The family's entry of the word, or null.
const SubWord* findWord(std::string_view family, std::string_view word, std::string& read) {
  for (const CommandFamily& f : kFamilies) {
    if (f.command != family) continue;
    // Set before the search, so the caller has the compared form even without a match. Outside
    // exact families the tables must hold lower-case words, or nothing typed could equal them.
    read = f.exact ? std::string(word) : base::toLower(base::trimSpace(word));
    for (const SubWord& w : f.words) {
      if (w.word == read) return &w;
    }
    return nullptr;
  }
  read = base::toLower(base::trimSpace(word));
  return nullptr;
}

}  // namespace

// Aliases fold to one name: "cluster tag" with " DEL " gives "cluster tag rm". The result alone
// does not tell whether the word exists, since an unknown one is appended too, lower-cased even in
// an exact family.
std::string leafCommand(std::string_view family, std::string_view word) {
  std::string read;
  if (const SubWord* w = findWord(family, word, read))
    return std::string(family) + " " + std::string(w->canonical);
  return std::string(family) + " " + base::toLower(base::trimSpace(word));
}

std::optional<std::string> familyWord(std::string_view family, std::string_view word) {
  std::string read;
  if (findWord(family, word, read) == nullptr) return std::nullopt;
  // This is the spelling, not the canonical word: " LIST " in "cluster schedule" gives "list", not
  // "ls", so the caller must handle the aliases itself.
  return read;
}

}  // namespace tarvik::cli
