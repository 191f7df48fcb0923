// Restores of the records the peer services keep, through the running
// server against the fake peers: which calls each rule makes, batches of
// 50, and a peer that does not answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/etcd/etcd.h"
#include "tests/fakepeer/fakepeer.h"
#include "tests/support/core_http.h"

namespace nb::tests {
namespace {

using fakepeer::Call;

// The project name ties the fixture together: the fake registers with it as its suite, the core's
// API metadata asks for the same suite, and Mine keeps only the calls that carry it.
class BackupPeers : public CoreHttpTest {
 protected:
  void SetUp() override { Start("tbakp"); }
  // The steps depend on each other: the fake is up before it is registered, and the registration
  // goes through the etcd client. Each ASSERT returns at once, so etcd stays null when the
  // connection fails, and TearDown allows for that.
  void BeforeStart() override {
    ASSERT_TRUE(fake.Up());
    auto c = service::etcd::Client::Connect({std::string(support::Env("NB_ETCD_ENDPOINT"))}, 5, "", "");
    ASSERT_TRUE(c) << c.error().Error();
    etcd = *c;
    ASSERT_TRUE(fake.Register(etcd, "fake-" + project, {"spm", "warning"}, {{"suite", project}}));
  }
  // The first line is indented by two spaces because it continues a mapping already open in the
  // configuration; the later keys stand at the top level. Backup must name the folder that
  // RuleFile writes to and the export test reads from.
  std::string ExtraConfig() override {
    return "  API: {Type: tenant, AK: ak-" + project + ", SK: sk-secret, Timeout: 10, Metadata: {suite: " + project +
           "}}\nBackup: \"" + (dir / "backups").string() + "\"\nFileServer: \"" + (dir / "files").string() +
           "\"\nMediaLibraryPath: media\nHtml: \"" + (dir / "html").string() + "\"\n";
  }
  void TearDown() override {
    fake.Stop();
    CoreHttpTest::TearDown();
    if (etcd) { EXPECT_TRUE(etcd->Close()); }
  }
  // The tests never reset the fake's record, so what this returns grows through a test and the
  // expected counts are running totals, not the calls of the last restore.
  std::vector<Call> Mine(const std::string& method) {
    std::vector<Call> out;
    for (auto& c : fake.Calls(method))
      if (c.md["x-request-project"] == project) out.push_back(c);
    return out;
  }
  // A backup folder whose rule file holds rules r0 ... r<n-1>.
  void RuleFile(int n) {
    // "b1" is the id that Restore sends, so the folder name and that query must change together.
    const fs::path mongo = dir / "backups" / project / "b1" / "mongo";
    fs::create_directories(mongo);
    json::Array rules;
    for (int i = 0; i < n; ++i)
      rules.push_back(json::Value(json::Map{{"id", json::Value("r" + std::to_string(i))},
                                            {"name", json::Value("rule " + std::to_string(i))}}));
    // Truncating lets a test call this again with another n. The temporary stream closes at the
    // end of the statement, so the file is complete before a restore reads it.
    std::ofstream(mongo / "rule.json", std::ios::trunc) << json::MarshalValue(json::Value::List(rules)).value_or("");
  }
  // The rules argument is raw JSON, spliced in unquoted as the value of moduleRules. The request
  // only starts the restore; the record is then polled until it reads "succeed" or "fail", and the
  // last one read is returned even if neither came in time.
  json::Value Restore(const std::string& rules) {
    auto r = Do("GET",
                "/backup/import?query=" + Escape(R"({"id":"b1","name":"r","moduleRules":)" + rules +
                                                 R"(,"item":{"mongodb":true}})"),
                "", rootToken);
    // EXPECT, not ASSERT, because an ASSERT cannot return from a function that has a result.
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value rec;
    EXPECT_TRUE(Eventually([&] {
      rec = Do("GET", "/backup/" + r.json()["id"].get_string().value_or(""), "", rootToken).json();
      const std::string st = rec["status"].get_string().value_or("");
      return st == "succeed" || st == "fail";
    })) << rules;
    return rec;
  }
  // The sizes of the lists the batch creates sent, in order.
  std::vector<std::size_t> Batches() {
    std::vector<std::size_t> out;
    for (auto& c : Mine("/warning.RuleService/BatchCreate")) {
      auto v = json::Parse(c.fields["data"]);
      // A payload that is no list counts as 0 rather than being left out, so it shows up as a
      // mismatch in the expected sizes.
      out.push_back(v && v->if_list() ? v->if_list()->size() : 0);
    }
    return out;
  }

  fakepeer::Peers fake;
  std::shared_ptr<service::etcd::Client> etcd;
};

TEST_P(BackupPeers, EachRuleMakesItsCallsInBatchesOfFifty) {
  RuleFile(3);
  {
    // The inner block releases the lock before the restore starts, so it is not held while the
    // core calls the fake.
    std::lock_guard l(fake.mu);
    fake.rulesByProject[project] = R"([{"id":"r0","name":"old"},{"id":"gone","name":"x"}])";
  }
  // add only: the two new rules in one batch, the held one untouched
  auto added = Restore(R"({"rule":1})");
  EXPECT_EQ(added["status"].get_string().value_or(""), "succeed") << json::Marshal(added).value_or("");
  // The log counts created, replaced, deleted and failed. The file has r0, r1 and r2 and the peer
  // holds r0 and "gone", so two are created.
  EXPECT_NE(added["log"].get_string().value_or("").find("rule.json[创建2,替换0,删除0,失败0]"), std::string::npos)
      << json::Marshal(added).value_or("");
  EXPECT_EQ(Batches(), std::vector<std::size_t>{2});
  EXPECT_TRUE(Mine("/warning.RuleService/Replace").empty());
  // cover: all three are held now, each replaced by itself
  auto covered = Restore(R"({"rule":0})");
  EXPECT_EQ(covered["status"].get_string().value_or(""), "succeed") << json::Marshal(covered).value_or("");
  // Only r0, r1 and r2 are replaced; "gone" is held too but has no entry in the file. No batch
  // create is added to the earlier one.
  EXPECT_EQ(Mine("/warning.RuleService/Replace").size(), 3u);
  EXPECT_EQ(Batches(), std::vector<std::size_t>{2});
  // a rule that writes nothing asks, reads, and writes nothing
  auto looked = Restore(R"({"rule":3})");
  EXPECT_EQ(looked["status"].get_string().value_or(""), "succeed");
  EXPECT_EQ(Mine("/warning.RuleService/Replace").size(), 3u);
  EXPECT_TRUE(Mine("/warning.RuleService/Delete").empty());

  // clear: every held rule goes, also the one the file lacks; 120 new in 50, 50, 20
  RuleFile(120);
  auto cleared = Restore(R"({"rule":2})");
  EXPECT_EQ(cleared["status"].get_string().value_or(""), "succeed") << json::Marshal(cleared).value_or("");
  // The four are r0, r1, r2 and "gone". The 2 that leads the batch sizes below is still the one
  // from the add step.
  EXPECT_EQ(Mine("/warning.RuleService/Delete").size(), 4u);
  EXPECT_EQ(Batches(), (std::vector<std::size_t>{2, 50, 50, 20}));
  std::lock_guard l(fake.mu);
  auto held = json::Parse(fake.rulesByProject[project]);
  ASSERT_TRUE(held && held->if_list());
  EXPECT_EQ(held->if_list()->size(), 120u);
}

TEST_P(BackupPeers, APeerThatDoesNotAnswerOrAFileMissingIsNamedAndNothingIsWritten) {
  RuleFile(3);
  {
    std::lock_guard l(fake.mu);
    // From here the rule query fails in transport, so the restore cannot learn which rules are
    // held.
    fake.scripts["/warning.RuleService/Query"] = fakepeer::Script{.transport = true};
  }
  auto down = Restore(R"({"rule":0,"table_data":2})");
  EXPECT_EQ(down["status"].get_string().value_or(""), "fail");
  EXPECT_NE(down["log"].get_string().value_or("").find("rule.json"), std::string::npos)
      << json::Marshal(down).value_or("");
  EXPECT_TRUE(Batches().empty());
  EXPECT_TRUE(Mine("/warning.RuleService/Replace").empty());

  // the flows were not exported: their restore is refused before any write
  {
    std::lock_guard l(fake.mu);
    fake.scripts.clear();
  }
  // Taken as a baseline, so the check below holds whether or not the fake recorded the failed
  // query.
  const std::size_t asked = Mine("/warning.RuleService/Query").size();
  // RuleFile wrote rule.json but no flow.json. The rules alone could be restored, yet the missing
  // file must stop them from being written too.
  auto missing = Restore(R"({"rule":0,"flow":1})");
  EXPECT_EQ(missing["status"].get_string().value_or(""), "fail");
  EXPECT_NE(missing["log"].get_string().value_or("").find("flow.json"), std::string::npos)
      << json::Marshal(missing).value_or("");
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(Mine("/warning.RuleService/Query").size(), asked + 1) << "only the rules were asked for";
}

TEST_P(BackupPeers, ExportWritesWhatAnsweringPeersHoldAndNamesTheOthers) {
  {
    std::lock_guard l(fake.mu);
    fake.rulesByProject[project] = R"([{"id":"w1","name":"A"},{"id":"w2","name":"B"}])";
  }
  auto started = Do("GET", "/backup/export?query=" + Escape(R"({"name":"b","item":{"mongodb":true}})"), "", rootToken);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["id"].get_string().value_or("");
  json::Value rec;
  ASSERT_TRUE(Eventually([&] {
    rec = Do("GET", "/backup/" + id, "", rootToken).json();
    // A record without a status counts as still running, so the polling goes on instead of ending
    // early.
    return rec["status"].get_string().value_or("running") != "running";
  }));
  EXPECT_EQ(rec["status"].get_string().value_or(""), "succeed") << json::Marshal(rec).value_or("");
  const fs::path mongo = dir / "backups" / project / id / "mongo";
  std::ifstream in(mongo / "rule.json");
  auto rules = json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(rules && rules->if_list());
  EXPECT_EQ(rules->if_list()->size(), 2u);
  const std::string log = rec["log"].get_string().value_or("");
  EXPECT_EQ(log.find("rule.json"), std::string::npos) << log;
  // These files belong to peers that gave no answer. The export still ends as "succeed", so the
  // log is what tells them apart, and no empty file may be left for a later restore to take as
  // data.
  for (const char* peer : {"data_group.json", "data_interface.json", "report.json", "flow.json", "flow_task.json"}) {
    EXPECT_NE(log.find(peer), std::string::npos) << peer << " " << log;
    EXPECT_FALSE(fs::exists(mongo / peer)) << peer;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, BackupPeers, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
}  // namespace nb::tests
