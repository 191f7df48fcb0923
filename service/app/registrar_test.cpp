/*
 * Checks instance registration in two layers: the RegistrarParts tests run the URL, id and JSON
 * helpers without a server, while the RegistrarTest tests drive a Registry and a Registrar against
 * a live etcd named by NB_ETCD_ENDPOINT. The latter write through the registrar and read back
 * through the client, so they compare what etcd holds with what was asked for. Tests that write
 * entries revoke the lease at their end, because stopping the registry leaves it to run down.
 */
#include "service/app/registrar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "tests/support/eventually.h"

#include "service/etcd/etcd.h"

namespace nb::service::app {
namespace {

using namespace std::chrono_literals;

using nb::tests::Eventually;

// The accepted cases pin the normalising: the scheme is lower-cased, brackets and user info are
// dropped from the host, and a missing port is empty. "plainpath" parses with all three parts
// empty, so success alone does not mean that a host was found.
TEST(RegistrarParts, ParseEndpoint) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://10.0.0.5:8080", true, "http", "10.0.0.5", "8080"},
      {"grpc://[::1]:9090", true, "grpc", "::1", "9090"},
      {"HTTPS://example.org/x?y", true, "https", "example.org", ""},
      {"grpc://user@h:1", true, "grpc", "h", "1"},
      {"plainpath", true, "", "", ""},
      {"grpc://h:90a", false, "", "", ""},
      {"1http://h:80", false, "", "", ""},
      {"://h:80", false, "", "", ""},
      {"h:80", false, "", "", ""},
      {"grpc://[::1:9090", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseEndpoint(c.url);
    // Must be fatal: the checks below dereference p, which holds a value only on success.
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
}

TEST(RegistrarParts, AddressesAndIds) {
  EXPECT_EQ(JoinHostPort("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("10.0.0.5", "80"), "10.0.0.5:80");
  EXPECT_EQ(EndpointURL("grpc", "127.0.0.1", 9090), "grpc://127.0.0.1:9090");
  // The replacement address depends on the machine, so the test parses the URL and rules out the
  // unspecified forms instead of expecting a fixed host.
  for (const char* unspecified : {"", "0.0.0.0", "::"}) {
    auto url = EndpointURL("http", unspecified, 8080);
    auto p = ParseEndpoint(url);
    ASSERT_TRUE(p.has_value()) << url;
    EXPECT_EQ(p->scheme, "http");
    EXPECT_EQ(p->port, "8080");
    EXPECT_FALSE(p->host.empty() || p->host == "0.0.0.0" || p->host == "::") << url;
  }

  // Both kinds share one set, so the 2000 ids must differ across kinds as well as within each.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto t = NewTimeUUID();
    auto r = NewRandomUUID();
    ASSERT_EQ(t.size(), 36u);
    ASSERT_EQ(r.size(), 36u);
    // Text groups are 8-4-4-4-12, so the third group starts at index 8+1+4+1 = 14 and the fourth
    // at 14+4+1 = 19.
    EXPECT_EQ(t[14], '1') << t;  // version nibble
    EXPECT_EQ(r[14], '4') << r;
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;  // variant
    EXPECT_NE(std::string("89ab").find(r[19]), std::string::npos) << r;
    EXPECT_TRUE(seen.insert(t).second) << "repeated " << t;
    EXPECT_TRUE(seen.insert(r).second) << "repeated " << r;
  }

  config::Config conf;
  conf.ServerName = "core";
  conf.Server.Metadata = {{"k", "v"}};
  auto ins = NewInstance(conf, {"http://10.0.0.1:80"});
  EXPECT_EQ(ins.Name, "core");
  EXPECT_EQ(ins.Version, "");
  EXPECT_EQ(ins.ID[14], '1');
  EXPECT_EQ(InstanceKey(ins), "/microservices/core/" + ins.ID);
  auto text = json::Marshal(ins);
  ASSERT_TRUE(text.has_value());
  // Comparing the exact text pins the member order and shows that an empty version is still
  // written.
  EXPECT_EQ(*text, "{\"id\":\"" + ins.ID +
                       "\",\"name\":\"core\",\"version\":\"\",\"metadata\":{\"k\":\"v\"},"
                       "\"endpoints\":[\"http://10.0.0.1:80\"]}");
}

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("NB_ETCD_ENDPOINT");
    // A fatal failure in SetUp skips the test body but still runs TearDown, which therefore checks
    // client_ for null.
    ASSERT_NE(ep, nullptr) << "NB_ETCD_ENDPOINT is not set: start etcd with scripts/servers.sh";
    auto c = etcd::NewConn({ep}, 5, "", "");
    ASSERT_TRUE(c.has_value()) << c.error().Error();
    client_ = *c;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep the keys of different tests and of parallel runs on one etcd
    // apart, so the prefix delete in TearDown removes this test's entries alone.
    name_ = std::string("nbtest-") + info->name() + "-" + std::to_string(::getpid());
    prefix_ = std::string(kRegistryNamespace) + "/" + name_ + "/";
  }
  void TearDown() override {
    if (client_) (void)client_->DeletePrefix(prefix_);
  }
  // Gives a new id on every call, so a test must keep the returned instance to compare or
  // deregister it later.
  ServiceInstance Main() {
    return ServiceInstance{NewTimeUUID(), name_, "", {{"k", "v"}},
                           {"http://127.0.0.1:8080", "grpc://127.0.0.1:9090"}};
  }
  // A failed read marks the test as failed and yields an empty list, so an expected emptiness
  // cannot hide it.
  std::vector<etcd::KeyValue> Entries() {
    auto r = client_->GetPrefix(prefix_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<etcd::KeyValue>{};
  }
  std::shared_ptr<etcd::Client> client_;
  std::string name_, prefix_;
};

TEST_F(RegistrarTest, MainAndExtraInstancesWhileRunningMainGoneAfterStop) {
  auto registry = std::make_shared<Registry>(client_);
  auto registrar = NewRegistrar(registry, {{{{"zone", "b"}}, "10.0.0.5"}, {{{"zone", "c"}}, ""}});
  auto main = Main();
  auto r = registrar->Register(main);
  ASSERT_TRUE(r.has_value()) << r.error().Error();

  auto kvs = Entries();
  ASSERT_EQ(kvs.size(), 2u) << "the endpoint without host registers nothing";
  const etcd::KeyValue* main_kv = nullptr;
  const etcd::KeyValue* extra_kv = nullptr;
  // The conditional picks which pointer to set. With two entries, both end up non-null only if
  // exactly one key is the main instance's. They point into kvs and are invalid once it is read
  // anew after Deregister; extra_id is a copy for that reason.
  for (const auto& kv : kvs) (kv.key == prefix_ + main.ID ? main_kv : extra_kv) = &kv;
  ASSERT_NE(main_kv, nullptr);
  ASSERT_NE(extra_kv, nullptr);
  EXPECT_EQ(main_kv->value, *json::Marshal(main));

  auto extra = json::Parse(extra_kv->value);
  ASSERT_TRUE(extra.has_value());
  auto extra_text = extra_kv->value;
  const std::string extra_id = extra_kv->key.substr(prefix_.size());
  EXPECT_NE(extra_id, main.ID);
  EXPECT_EQ(extra_id.size(), 36u);
  // Host and metadata come from the configured endpoint, the ports 8080 and 9090 from the main
  // instance's URLs.
  EXPECT_EQ(extra_text, "{\"id\":\"" + extra_id + "\",\"name\":\"" + name_ +
                            "\",\"version\":\"\",\"metadata\":{\"zone\":\"b\"},"
                            "\"endpoints\":[\"http://10.0.0.5:8080\",\"grpc://10.0.0.5:9090\"]}");

  // Both entries sit on the registry's 15 s lease.
  EXPECT_EQ(main_kv->lease, registry->LeaseID());
  EXPECT_EQ(extra_kv->lease, registry->LeaseID());
  auto ttl = client_->TimeToLive(registry->LeaseID());
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, 10);
  EXPECT_LE(*ttl, 15);
  // Kept alive by the etcd client's keeper (whose renewals its own tests show).
  EXPECT_TRUE(registry->KeepingAlive());

  // Taken before Deregister, so the later checks ask about the lease under which the extra entry
  // was written.
  const std::int64_t lease = registry->LeaseID();
  auto d = registrar->Deregister(main);
  ASSERT_TRUE(d.has_value()) << d.error().Error();
  kvs = Entries();
  ASSERT_EQ(kvs.size(), 1u);
  EXPECT_EQ(kvs[0].key, prefix_ + extra_id);
  // The extra instance is no longer kept alive: its lease only runs down.
  EXPECT_FALSE(registry->KeepingAlive());
  auto left = client_->TimeToLive(lease);
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 0);
  (void)client_->Revoke(lease);
}

TEST_F(RegistrarTest, RegistersAgainAfterLeaseRevokedBehindItsBack) {
  // A 3 s lease and 3 s per try; the clock keeps its default, so the pauses between tries pass in
  // real time.
  auto registry = std::make_shared<Registry>(client_, Registry::Options{3, 3000ms});
  auto registrar = NewRegistrar(registry, {{{}, "10.0.0.7"}});
  auto main = Main();
  ASSERT_TRUE(registrar->Register(main).has_value());
  ASSERT_EQ(Entries().size(), 2u);
  const std::int64_t first = registry->LeaseID();

  // Revoking a lease makes etcd delete the keys attached to it, so both entries vanish together
  // without the registry having asked for it.
  ASSERT_TRUE(client_->Revoke(first).has_value());
  EXPECT_TRUE(Entries().empty());

  ASSERT_TRUE(Eventually(
      [&] {
        auto kvs = Entries();
        // A half-finished rewrite, with one entry or two different leases, does not end the wait.
        // The size check comes first because it guards the indexing.
        return kvs.size() == 2 && kvs[0].lease != first && kvs[0].lease == kvs[1].lease && kvs[0].lease != 0;
      },
      20s))
      << "entries were not written again";
  const std::int64_t second = registry->LeaseID();
  EXPECT_NE(second, first);
  auto main_kv = client_->Get(prefix_ + main.ID);
  // The outer result tells whether the call worked, the inner optional whether the key exists; the
  // check after Deregister relies on the same distinction.
  ASSERT_TRUE(main_kv.has_value() && main_kv->has_value());
  EXPECT_EQ((*main_kv)->value, *json::Marshal(main));
  EXPECT_EQ((*main_kv)->lease, second);

  // The new lease is kept alive in turn.
  EXPECT_TRUE(registry->KeepingAlive());

  ASSERT_TRUE(registrar->Deregister(main).has_value());
  auto gone = client_->Get(prefix_ + main.ID);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  (void)client_->Revoke(second);
}

// The main instance is written before its endpoints are parsed for ports, so its entry stands
// although Register fails, and the test has to remove it.
TEST_F(RegistrarTest, BadMainEndpointFailsRegistration) {
  auto registry = std::make_shared<Registry>(client_);
  auto registrar = NewRegistrar(registry, {{{}, "10.0.0.5"}});
  auto main = Main();
  main.Endpoints = {"grpc://127.0.0.1:90x"};
  auto r = registrar->Register(main);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error().find("90x"), std::string::npos) << r.error().Error();
  // No further instance was written.
  EXPECT_EQ(Entries().size(), 1u);
  (void)registrar->Deregister(main);
  (void)client_->Revoke(registry->LeaseID());
}

TEST_F(RegistrarTest, ClosedRegistryRefusesRegistration) {
  auto registry = std::make_shared<Registry>(client_);
  registry->Close();
  EXPECT_FALSE(registry->Register(Main()).has_value());
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace nb::service::app
