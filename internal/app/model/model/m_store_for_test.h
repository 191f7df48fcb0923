#pragma once
// Test support of the data-access tests: a store client per dialect on the
// servers of the test run, one project per test, and a client that counts
// the transactions it runs while every call goes to the real store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "service/reldb/client.h"
#include "service/reldb/store_for_test.h"
#include "service/reldb/dialect.h"

namespace nb::internal::app::model::testing_store {

using namespace service::reldb;

// A client on dialect d; a missing server fails the test.
inline std::shared_ptr<DBClient> Open(std::string_view d, const std::string& name, Cleanup* cleanup) {
  return testdb::Open(d, "model", name, cleanup, 8, 4);
}

// A project id naming the running test (and the process), at most 60 characters.
inline std::string ProjectForTest(std::string_view prefix) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = std::string(prefix) + std::to_string(getpid()) + "_" + info->name();
  for (auto& ch : base)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) ch = '_';
  for (auto& ch : base) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return base.substr(0, 60);
}

// Every call goes to the real store; each run of a transaction's callback
// (the first and a rerun after a repair) is counted.
class CountingClient final : public Store {
 public:
  explicit CountingClient(std::shared_ptr<DBClient> c) : c_(std::move(c)) {}
  std::atomic<int> transactions{0};
  std::atomic<int> finds{0};  // FindMany calls

  std::string_view Dialect() const override { return c_->Dialect(); }
  errors::Result<std::int64_t> Count(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                     const Layout& l) override {
    return c_->Count(x, p, t, std::move(q), l);
  }
  errors::Result<void> FindByID(const Ctx& x, std::string_view p, std::string_view t, const json::Value& id, Row& r,
                                const Layout& l) override {
    return c_->FindByID(x, p, t, id, r, l);
  }
  errors::Result<std::int64_t> FindMany(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                        ResultSet& r, const Layout& l) override {
    ++finds;
    if (auto e = Refused(failFind, t)) return errors::Err(*e);
    return c_->FindMany(x, p, t, std::move(q), r, l);
  }
  errors::Result<std::int64_t> FindManyTable(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                             ResultSet& r, const json::Map& cols, const Layout& l) override {
    if (auto e = Refused(failFind, t)) return errors::Err(*e);
    return c_->FindManyTable(x, p, t, std::move(q), r, cols, l);
  }
  errors::Result<std::int64_t> Insert(const Ctx& x, std::string_view p, std::string_view t, Rows& r,
                                      const Layout& l) override {
    if (beforeInsert) beforeInsert();
    if (auto e = Refused(failWrite, t)) return errors::Err(*e);
    return c_->Insert(x, p, t, r, l);
  }
  // Runs before each insert outside a transaction (a test holds one there).
  std::function<void()> beforeInsert;
  // When set and answering an error for a table, the inserts and updates
  // (failWrite) or the reads (failFind) of that table fail with it.
  std::function<errors::OptErr(std::string_view table)> failWrite, failFind;
  errors::Result<std::int64_t> UpdateByID(const Ctx& x, std::string_view p, std::string_view t, const json::Value& id,
                                          const Row& r, const Layout& l, const Columns& w) override {
    if (auto e = Refused(failWrite, t)) return errors::Err(*e);
    return c_->UpdateByID(x, p, t, id, r, l, w);
  }
  errors::Result<std::int64_t> UpdateMany(const Ctx& x, std::string_view p, std::string_view t, QueryOption q,
                                          const Row& r, const Layout& l, const Columns& w) override {
    if (auto e = Refused(failWrite, t)) return errors::Err(*e);
    return c_->UpdateMany(x, p, t, std::move(q), r, l, w);
  }
  errors::Result<std::int64_t> ReplaceByID(const Ctx& x, std::string_view p, std::string_view t,
                                           const json::Value& id, Row& r, const Layout& l) override {
    return c_->ReplaceByID(x, p, t, id, r, l);
  }
  errors::Result<std::int64_t> ReplaceMany(const Ctx& x, std::string_view p, std::string_view t, QueryOption q, Row& r,
                                           const Layout& l) override {
    return c_->ReplaceMany(x, p, t, std::move(q), r, l);
  }
  errors::Result<void> DeleteByID(const Ctx& x, std::string_view p, std::string_view t,
                                  const json::Value& id) override {
    return c_->DeleteByID(x, p, t, id);
  }
  errors::Result<std::int64_t> DeleteMany(const Ctx& x, std::string_view p, std::string_view t,
                                          QueryOption q) override {
    return c_->DeleteMany(x, p, t, std::move(q));
  }
  errors::Result<void> UpdateTable(const Ctx& x, std::string_view d, std::string_view t, const Layout& l) override {
    return c_->UpdateTable(x, d, t, l);
  }
  errors::Result<void> Transaction(std::string_view p, const std::vector<TableLayout>& repair,
                                   const TxFunc& fc) override {
    return c_->Transaction(p, repair, [&](Tx& tx) {
      ++transactions;
      return fc(tx);
    });
  }
  bool InTransactionCallback() const override { return c_->InTransactionCallback(); }
  errors::Result<void> CreateDB(std::string_view d) override { return c_->CreateDB(d); }
  errors::Result<void> DropDB(std::string_view d) override { return c_->DropDB(d); }
  errors::Result<bool> TableExists(std::string_view d, std::string_view t) override { return c_->TableExists(d, t); }
  errors::Result<bool> DropFoldedKey(const Ctx& x, std::string_view d, std::string_view t,
                                     std::string_view column) override {
    return c_->DropFoldedKey(x, d, t, column);
  }
  errors::Result<bool> RenameTable(const Ctx& x, std::string_view p, std::string_view from,
                                   std::string_view to) override {
    return c_->RenameTable(x, p, from, to);
  }

 private:
  static errors::OptErr Refused(const std::function<errors::OptErr(std::string_view)>& hook, std::string_view t) {
    return hook ? hook(t) : errors::OptErr();
  }
  std::shared_ptr<DBClient> c_;
};

}  // namespace nb::internal::app::model::testing_store
