/*
 * Exercises the runbook calls of the service that the ServiceTest fixture supplies: adding,
 * listing, selecting and removing, and what each does with clashing, odd or damaged data. Custom
 * runbooks live in cfg/runbooks/custom.json under the fixture's temporary directory. Some tests
 * fill that file through AddRunbook; others write it directly to hold entries AddRunbook would
 * refuse. Listings merge the file with two built-ins, so expected lists and counts include those.
 */
#include "cluster/runbook.h"

#include <thread>

#include "base/fs.h"
#include "service_fixture.h"

namespace tarvik::cluster {
namespace {

using tarvik::testing::readAll;

// Gives a runbook that passes the add checks when id is not blank. Without a name it gets the id
// plus " name", so custom("one") is called "one name", which the removal test relies on to select
// by name.
Runbook custom(std::string id, std::string name = "") {
  Runbook rb;
  rb.id = std::move(id);
  // Builds the name from rb.id because id has already been moved from.
  rb.name = name.empty() ? rb.id + " name" : std::move(name);
  rb.steps = {{"Step", "cluster drift", ""}};
  return rb;
}

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<Runbook>& list) {
  std::vector<std::string> out;
  for (const auto& rb : list) out.push_back(rb.id);
  return out;
}

TEST_F(ServiceTest, RunbookListingHoldsTheBuiltinsAndSortsCustomOnesByLowerCasedId) {
  auto bare = service_.ListRunbooks();
  ASSERT_TRUE(bare);
  EXPECT_EQ(ids(*bare), (StringList{"traffic-billing-audit", "vm-health-check"}));
  EXPECT_TRUE((*bare)[0].built_in);
  EXPECT_TRUE((*bare)[0].created_at.isZero());
  EXPECT_EQ((*bare)[0].steps[1].command, "cluster p95 --iface <iface> --range 30d --graph");
  EXPECT_EQ((*bare)[1].steps.size(), 4u);

  ASSERT_TRUE(service_.AddRunbook(custom("zeta")));
  ASSERT_TRUE(service_.AddRunbook(custom("Alpha")));
  ASSERT_TRUE(service_.AddRunbook(custom("u-mid")));
  // "zeta" was added first but comes last, and "u-mid" falls between the built-ins: both kinds are
  // sorted together, not one after the other.
  EXPECT_EQ(ids(service_.ListRunbooks().value()),
            (StringList{"Alpha", "traffic-billing-audit", "u-mid", "vm-health-check", "zeta"}));
}

TEST_F(ServiceTest, AddingRunbooksChecksInOrderAndGuardsTheBuiltins) {
  struct Case {
    Runbook rb;
    std::string error;
  };
  Runbook no_steps = custom("x");
  no_steps.steps.clear();
  // The second case also has no steps, so its message shows that id and name are checked before
  // steps. "vm health check" as an id meets a built-in's name rather than its id.
  const Case cases[] = {
      {custom(" ", "n"), "runbook id and name are required"},
      {Runbook{.id = "x", .name = "  "}, "runbook id and name are required"},
      {no_steps, "runbook steps are required"},
      {custom("VM-Health-Check"), "cannot overwrite built-in runbook"},
      {custom("vm health check"), "cannot overwrite built-in runbook"},
      {custom("first", "Other"), "runbook id already exists"},
  };
  // Stored first so that the last case finds an id differing only in case. The names "FIRST name"
  // and "Other" differ, so the id alone causes that refusal.
  ASSERT_TRUE(service_.AddRunbook(custom("FIRST")));
  for (const auto& c : cases) {
    auto added = service_.AddRunbook(c.rb);
    ASSERT_FALSE(added) << c.rb.id;
    EXPECT_EQ(added.error().message(), c.error) << c.rb.id;
  }
  // Two built-ins plus "FIRST": a refused add stores nothing.
  EXPECT_EQ(service_.ListRunbooks()->size(), 3u);
}

// No id or name of one runbook equals (any case) the id or the name of
// another, built-ins included, so that none shadows another where it is
// named.
TEST_F(ServiceTest, ANewRunbookWhoseIdOrNameIsAnothersIsRefused) {
  ASSERT_TRUE(service_.AddRunbook(custom("ops", "Ops Check")));
  // The first three cases cover name against name, name against id and id against name. The
  // message quotes the new value as typed but the existing id as stored. A clash with a built-in
  // gets the shorter general message instead.
  const struct {
    Runbook rb;
    std::string error;
  } cases[] = {
      {custom("a-shadow", "ops check"),
       "runbook name \"ops check\" is already the name of runbook \"ops\""},
      {custom("a-shadow", "OPS"), "runbook name \"OPS\" is already the id of runbook \"ops\""},
      {custom("Ops Check", "other"),
       "runbook id \"Ops Check\" is already the name of runbook \"ops\""},
      {custom("a-shadow", "VM Health Check"), "cannot overwrite built-in runbook"},
      {custom("a-shadow", "Traffic-Billing-Audit"), "cannot overwrite built-in runbook"},
  };
  for (const auto& c : cases) {
    auto added = service_.AddRunbook(c.rb);
    ASSERT_FALSE(added) << c.rb.id << " / " << c.rb.name;
    EXPECT_EQ(added.error().message(), c.error);
  }
  EXPECT_EQ(ids(service_.ListRunbooks().value()),
            (StringList{"ops", "traffic-billing-audit", "vm-health-check"}));
}

// A file that already holds a name equal to another runbook's id: the id
// wins wherever a runbook is selected.
TEST_F(ServiceTest, ARunbookIsSelectedByIdBeforeAnyName) {
  // "a-shadow" stands before "ops", so a single pass taking the first id or name match would pick
  // the wrong runbook for "OPS".
  tmp_.write("cfg/runbooks/custom.json",
             R"([{"id":"a-shadow","name":"ops","steps":[{"title":"s","command":"cluster list"}]},)"
             R"({"id":"b-shadow","name":"vm-health-check","steps":[{"title":"s","command":"x"}]},)"
             R"({"id":"ops","name":"Ops Check","steps":[{"title":"s","command":"cluster drift"}]}])");
  EXPECT_EQ(service_.GetRunbook(" OPS ")->id, "ops");
  EXPECT_TRUE(service_.GetRunbook("vm-health-check")->built_in);
  EXPECT_EQ(service_.GetRunbook("ops check")->id, "ops");  // a name still selects
  // Removal has to follow the same id-first rule as lookup, or it would delete "a-shadow" here.
  auto removed = service_.RemoveRunbook("OPS");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "ops");
  EXPECT_EQ(ids(service_.ListRunbooks().value()),
            (StringList{"a-shadow", "b-shadow", "traffic-billing-audit", "vm-health-check"}));
}

TEST_F(ServiceTest, AddedRunbookIsStoredTrimmedWithTimesAndRecorded) {
  Runbook rb = custom("  ops  ", " Ops Check ");
  // Set by the caller to show that adding clears it: a custom runbook cannot pass itself off as
  // built-in.
  rb.built_in = true;
  rb.description = " kept as given ";
  rb.steps.push_back({"Blank", "  ", ""});
  auto added = service_.AddRunbook(rb);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->id, "ops");
  EXPECT_EQ(added->name, "Ops Check");
  EXPECT_FALSE(added->built_in);
  EXPECT_EQ(added->created_at, clock_->now().utc());
  // One step from custom() plus the blank one: a step with a blank command is neither dropped nor
  // refused.
  EXPECT_EQ(added->steps.size(), 2u);

  const std::string file = tmp_.file("cfg/runbooks/custom.json");
  EXPECT_EQ(base::fs::permissions(file), 0600u);
  EXPECT_EQ(base::fs::permissions(tmp_.file("cfg/runbooks")), 0700u);
  const std::string text = readAll(file);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"ops\",")) << text;
  EXPECT_TRUE(text.ends_with("]\n"));
  // The flag is not stored, and the damaged-file test shows that a stored one is ignored on
  // reading.
  EXPECT_EQ(text.find("built_in"), std::string::npos);

  auto found = service_.GetRunbook("  OPS CHECK ");
  ASSERT_TRUE(found);
  // Compares the whole runbook, so its creation time must also survive being written and read
  // back.
  EXPECT_EQ(*found, *added);
  EXPECT_TRUE(service_.GetRunbook(" Traffic-Billing-Audit ")->built_in);
  EXPECT_FALSE(service_.GetRunbook("nope"));

  auto log = service_.ListChanges(0).value().value();
  // The lookups above, including the failed one, add nothing to the log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].action, "runbook.add");
  EXPECT_EQ(log[0].target, "ops");
  EXPECT_EQ(log[0].details, "Ops Check");
}

TEST_F(ServiceTest, RemovingRunbooksTouchesOnlyCustomOnesAndComparesUntrimmed) {
  ASSERT_TRUE(service_.AddRunbook(custom("one")));
  ASSERT_TRUE(service_.AddRunbook(custom("two")));
  EXPECT_EQ(service_.RemoveRunbook("vm-health-check").error().message(),
            "custom runbook not found");
  // Removal does not trim its argument, whereas GetRunbook does. Case is still ignored, as the
  // next call shows.
  EXPECT_EQ(service_.RemoveRunbook(" one").error().message(), "custom runbook not found");
  auto removed = service_.RemoveRunbook("ONE NAME");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "one");
  EXPECT_EQ(ids(service_.ListRunbooks().value()),
            (StringList{"traffic-billing-audit", "two", "vm-health-check"}));
  auto log = service_.ListChanges(0).value().value();
  EXPECT_EQ(log.back().action, "runbook.remove");
  EXPECT_EQ(log.back().details, "one name");
}

TEST_F(ServiceTest, DamagedOrOddCustomFileEntries) {
  const std::string file = tmp_.write(
      "cfg/runbooks/custom.json",
      R"([{"id":" ","name":"blank id"},{"id":"b","name":""},{"id":" keep ","name":" K ","built_in":true,"steps":[]}])");
  auto list = service_.ListRunbooks();
  ASSERT_TRUE(list);
  // Two built-ins plus "keep". The entries with a blank id or name are skipped without failing the
  // read, while an empty step list is accepted here although AddRunbook refuses it.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "keep");
  EXPECT_FALSE((*list)[0].built_in);
  ASSERT_TRUE(service_.AddRunbook(custom("new")));
  auto reread = loadCustomRunbooks(file);
  ASSERT_TRUE(reread);
  EXPECT_EQ(ids(*reread), (StringList{"keep", "new"}));  // the blank entries are gone

  tmp_.write("cfg/runbooks/custom.json", "{\"not\": \"a list\"}");
  auto broken = service_.ListRunbooks();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "json: cannot unmarshal object into field value of type list");
  // An unreadable custom file fails the lookup even of a runbook that is not stored in it.
  EXPECT_FALSE(service_.GetRunbook("vm-health-check"));  // built-ins too
  EXPECT_FALSE(service_.AddRunbook(custom("x")));
  // The failed add must not start again from an empty list, since writing that back would destroy
  // the user's file.
  EXPECT_EQ(readAll(file), "{\"not\": \"a list\"}");

  tmp_.write("cfg/runbooks/custom.json", "[{\"id\": \"secret-text");
  auto torn = service_.ListRunbooks();
  ASSERT_FALSE(torn);
  // The parse error must not repeat file content, which could carry private text into messages.
  EXPECT_EQ(torn.error().message().find("secret"), std::string::npos);

  // A file of white space alone reads as no custom runbooks, not as broken JSON.
  tmp_.write("cfg/runbooks/custom.json", " \n");
  EXPECT_EQ(service_.ListRunbooks()->size(), 2u);
}

// Each add reads the list, changes it and writes it back. If two adds overlapped, the later write
// would drop the other's entry, and the total would fall below 8 added plus 2 built-in.
TEST_F(ServiceTest, ConcurrentRunbookAddsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // A failed ASSERT_TRUE leaves only this lambda, so the count after the joins still runs.
    threads.emplace_back(
        [this, i] { ASSERT_TRUE(service_.AddRunbook(custom("rb-" + std::to_string(i)))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(service_.ListRunbooks()->size(), 10u);
}

}  // namespace
}  // namespace tarvik::cluster
