/*
 * Serves the built-in runbooks and the user's JSON file of custom ones as a single catalogue.
 * Reads go from loadCustomRunbooks through ListRunbooks, which merges and sorts, to GetRunbook,
 * which picks one by id or name. Adding and removing take the record file's lock, load the list
 * afresh, check it, change it and save it whole. Nothing is cached between calls, so the file is
 * the one shared state. A change is noted with AppendChange only once the save has succeeded.
 */
#include "cluster/runbook.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json_decode.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cluster/record_file.h"
#include "cluster/service.h"

namespace tarvik::cluster {

namespace json = base::json;
using base::equalFold;
using base::fail;
using base::Result;
using base::trimSpace;

namespace {

// The strings are the keys in the saved file, and one table drives both reading and writing, so
// renaming a key cuts off what existing files hold under the old one.
constexpr auto kRunbookStepFields = std::to_array<json::Field<RunbookStep>>({
    json::field<&RunbookStep::title>("title"),
    json::optional<&RunbookStep::command>("command"),
    json::optional<&RunbookStep::note>("note"),
});

// origin has to stay optional, since files from before origins were kept have no such key.
constexpr auto kRunbookFields = std::to_array<json::Field<Runbook>>({
    json::field<&Runbook::id>("id"),
    json::field<&Runbook::name>("name"),
    json::optional<&Runbook::description>("description"),
    json::field<&Runbook::steps>("steps"),
    json::optional<&Runbook::built_in>("built_in"),
    json::optional<&Runbook::origin>("origin"),
    json::field<&Runbook::created_at>("created_at"),
    json::field<&Runbook::updated_at>("updated_at"),
});

// Leaves origin blank and both times zero; built_in is what makes checkUnshadowed answer with its
// own message for these.
Runbook builtin(std::string id, std::string name, std::string description,
                std::vector<RunbookStep> steps) {
  return Runbook{.id = std::move(id),
                 .name = std::move(name),
                 .description = std::move(description),
                 .steps = std::move(steps),
                 .built_in = true};
}

// The runbook the selector names: the first whose id equals it without
// regard to case, else the first whose name does. An id always wins, so
// that no name can shadow it.
template <class List>
auto findSelected(List& list, std::string_view selector) {
  // Two full passes, not one test of id or name per entry: if the first runbook is named "Audit"
  // and the second has the id "audit", the selector "audit" must give the second.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Runbook& rb) { return equalFold(rb.id, selector); });
  if (it != list.end()) return it;
  // No match yields the list's end, which callers must test before dereferencing.
  return std::find_if(list.begin(), list.end(),
                      [&](const Runbook& rb) { return equalFold(rb.name, selector); });
}

// Why `rb` may not join `others`: its id or its name equals (any case) the
// id or the name of one of them, so that one of the two would shadow the
// other wherever a runbook is named.
base::Status checkUnshadowed(const Runbook& rb, const std::vector<Runbook>& others) {
  for (const auto& other : others) {
    // All four combinations count, because a selector may be an id or a name: a new id "audit" is
    // refused when another runbook is merely named "Audit". The views point into rb and other,
    // which outlive the loop body.
    const struct {
      std::string_view mine, theirs, my_field, their_field;
    } pairs[] = {{rb.id, other.id, "id", "id"},
                 {rb.id, other.name, "id", "name"},
                 {rb.name, other.id, "name", "id"},
                 {rb.name, other.name, "name", "name"}};
    for (const auto& p : pairs) {
      if (!equalFold(p.mine, p.theirs)) continue;
      // Tested ahead of the field-specific messages, so a clash with a built-in reads the same
      // whichever fields met.
      if (other.built_in) return fail("cannot overwrite built-in runbook");
      if (p.my_field == "id" && p.their_field == "id") return fail("runbook id already exists");
      return fail(fmt::format("runbook {} {} is already the {} of runbook {}", p.my_field,
                              base::quote(p.mine), p.their_field, base::quote(other.id)));
    }
  }
  return {};
}

}  // namespace

base::Status readJson(json::Value v, RunbookStep& out, std::string_view key) {
  return json::readObject(v, out, kRunbookStepFields, key);
}
void writeJson(base::JsonWriter& w, const RunbookStep& value) {
  json::writeObject(w, value, kRunbookStepFields);
}
base::Status readJson(json::Value v, Runbook& out, std::string_view key) {
  return json::readObject(v, out, kRunbookFields, key);
}
void writeJson(base::JsonWriter& w, const Runbook& value) {
  json::writeObject(w, value, kRunbookFields);
}

// Built anew on each call, so callers may move from or alter the result. The ids and names here
// are reserved: AddRunbook refuses a custom runbook that equals one of them in any case.
std::vector<Runbook> builtinRunbooks() {
  return {
      builtin("vm-health-check", "VM Health Check",
              "Quick validation of agent, VM inventory and VM alert policy.",
              {{"Check agent status", "cluster agent status", ""},
               {"Check cluster drift", "cluster drift", ""},
               {"Check VM states", "cluster alert-vm check", ""},
               {"Inspect VM allocations", "kvm top", ""}}),
      builtin(
          "traffic-billing-audit", "Traffic Billing Audit",
          "Collect interface P95 and graph evidence for billing period.",
          {{"List interfaces", "cluster usage --range 1h", ""},
           {"Compute P95 for target iface", "cluster p95 --iface <iface> --range 30d --graph", ""},
           {"Export report", "cluster report export --format json --out ./report.json", ""}}),
  };
}

Result<std::vector<Runbook>> loadCustomRunbooks(const std::string& path) {
  auto loaded = loadRecordArray<Runbook>(path, kRunbookFileRule);
  if (!loaded) return fail(loaded.error());
  std::vector<Runbook> out;
  out.reserve(loaded->size());
  for (auto& rb : *loaded) {
    rb.id = std::string(trimSpace(rb.id));
    rb.name = std::string(trimSpace(rb.name));
    // A dropped entry also leaves the file at the next add or remove, since both write back the
    // list loaded here.
    if (rb.id.empty() || rb.name.empty()) continue;
    // The mark belongs to the program's own runbooks; kept from a file, it would make
    // checkUnshadowed report a custom entry as built-in.
    rb.built_in = false;
    out.push_back(std::move(rb));
  }
  return out;
}

// Takes no lock itself: call it inside withRecordFileLock, together with the load the list came
// from, or a concurrent change may be overwritten.
base::Status saveCustomRunbooks(const std::string& path, const std::vector<Runbook>& runbooks) {
  return saveRecordArray(path, runbooks, kRunbookFileRule);
}

std::string Service::runbookPath() const {
  return base::path::join({DataDir(), "runbooks", "custom.json"});
}

Result<std::vector<Runbook>> Service::ListRunbooks() const {
  auto custom = loadCustomRunbooks(runbookPath());
  if (!custom) return fail(custom.error());
  std::vector<Runbook> all = builtinRunbooks();
  all.insert(all.end(), std::make_move_iterator(custom->begin()),
             std::make_move_iterator(custom->end()));
  // Being stable, the sort keeps a built-in ahead of a custom runbook with the same id, as
  // built-ins were put in first; findSelected then returns the built-in.
  std::stable_sort(all.begin(), all.end(), [](const Runbook& a, const Runbook& b) {
    return base::toLower(a.id) < base::toLower(b.id);
  });
  return all;
}

// An unreadable file and an unknown selector both give nullopt; ListRunbooks is the call that
// reports the error. A blank selector finds nothing, as no listed runbook has a blank id or name.
std::optional<Runbook> Service::GetRunbook(std::string_view selector) const {
  auto all = ListRunbooks();
  if (!all) return std::nullopt;
  auto it = findSelected(*all, trimSpace(selector));
  if (it == all->end()) return std::nullopt;
  return std::move(*it);
}

Result<Runbook> Service::AddRunbook(const Runbook& given) const {
  // Copies field by field, so a built_in mark or times set by the caller are not taken over.
  Runbook rb{.id = std::string(trimSpace(given.id)),
             .name = std::string(trimSpace(given.name)),
             .description = given.description,
             .steps = given.steps,
             .origin = std::string(trimSpace(given.origin))};
  if (rb.id.empty() || rb.name.empty()) return fail("runbook id and name are required");
  if (rb.steps.empty()) return fail("runbook steps are required");
  if (auto plain = base::requirePlainText({{rb.id, "runbook id"},
                                           {rb.name, "runbook name"},
                                           {rb.description, "runbook description",
                                            base::kAnyLength}});
      !plain) {
    return fail(plain.error());
  }
  for (const auto& step : rb.steps) {
    if (auto plain = base::requirePlainText({{step.title, "runbook step title"}}); !plain) {
      return fail(plain.error());
    }
  }
  const std::string path = runbookPath();
  // The clash checks and the save share one lock, so no other holder of it can add the same id in
  // between. An early return leaves the file as it was.
  auto st = withRecordFileLock(path, kRunbookFileRule, [&]() -> base::Status {
    auto custom = loadCustomRunbooks(path);
    if (!custom) return fail(custom.error());
    if (auto st = checkUnshadowed(rb, builtinRunbooks()); !st) return st;
    if (auto st = checkUnshadowed(rb, *custom); !st) return st;
    // rb is captured by reference, so the runbook returned to the caller carries the stored times.
    rb.created_at = rb.updated_at = now();
    custom->push_back(rb);
    return saveCustomRunbooks(path, *custom);
  });
  if (!st) return fail(st.error());
  (void)AppendChange("runbook.add", rb.id, rb.name);
  return rb;
}

Result<Runbook> Service::RemoveRunbook(
    std::string_view selector, const std::function<base::Status(const Runbook&)>& may_remove) const {
  const std::string path = runbookPath();
  Runbook removed;
  auto st = withRecordFileLock(path, kRunbookFileRule, [&]() -> base::Status {
    auto custom = loadCustomRunbooks(path);
    if (!custom) return fail(custom.error());
    // Searches the custom list alone, so naming a built-in ends in "custom runbook not found".
    auto it = findSelected(*custom, selector);
    if (it == custom->end()) return fail("custom runbook not found");
    // The caller's veto runs under the lock on the very entry to be erased; its error is passed
    // back and nothing is saved.
    if (may_remove) {
      if (auto st = may_remove(*it); !st) return st;
    }
    // Copied out before erase, which invalidates the iterator; the change note and the return
    // value need it.
    removed = *it;
    custom->erase(it);
    return saveCustomRunbooks(path, *custom);
  });
  if (!st) return fail(st.error());
  (void)AppendChange("runbook.remove", removed.id, removed.name);
  return removed;
}

}  // namespace tarvik::cluster
