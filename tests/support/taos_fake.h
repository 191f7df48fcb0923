#pragma once
// For tests: a TDengine REST server (POST /rest/sql) that records every
// statement and answers canned JSON: the latest rule whose prefix the
// statement starts with, else an INSERT's clause count as its affected
// rows, a database count of 1, or no affected rows.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/https_fake.h"

namespace nb::tests::support {

inline std::string Affected(int n) {
  return R"({"code":0,"column_meta":[["affected_rows","INT",4]],"data":[[)" + std::to_string(n) + R"(]],"rows":1})";
}
inline const std::string kNoTable = R"({"code":9826,"desc":"Table does not exist"})";

// A REST server that records every statement and answers by the latest rule
// whose prefix the statement starts with (an INSERT: its clause count).
class TaosFake {
 public:
  TaosFake()
      : http_(FakeHttps::Plain{}, [this](const FakeRequest& r) { return Answer(r); }) {}
  void On(std::string prefix, std::string body) {
    std::lock_guard l(mu_);
    rules_.emplace_back(std::move(prefix), std::move(body));
  }
  void Clear() {
    std::lock_guard l(mu_);
    rules_.clear();
    http_.Reset();
  }
  std::vector<std::string> Sql() const {
    std::vector<std::string> out;
    for (const auto& r : http_.Seen("/rest/sql")) out.push_back(r.body);
    return out;
  }
  std::vector<FakeRequest> Requests() const { return http_.Seen(); }
  std::string Addr(const std::string& cred = "root:taos%40data") const {
    return "http://" + cred + "@127.0.0.1:" + std::to_string(http_.Port());
  }

 private:
  FakeAnswer Answer(const FakeRequest& r) {
    std::lock_guard l(mu_);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
      if (r.body.starts_with(it->first)) return {200, it->second};
    if (r.body.starts_with("INSERT INTO")) {
      int n = 0;
      for (std::size_t p = r.body.find(" USING "); p != std::string::npos; p = r.body.find(" USING ", p + 1)) ++n;
      return {200, Affected(n)};
    }
    if (r.body.starts_with("SELECT count(*)"))
      return {200, R"({"code":0,"column_meta":[["c","BIGINT",8]],"data":[[1]],"rows":1})"};
    return {200, Affected(0)};
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> rules_;
  FakeHttps http_;
};

}  // namespace nb::tests::support
