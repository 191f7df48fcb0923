#pragma once
// A time-series client for the statement builders' tests: it records every
// statement text and answers from a queue.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "service/tsdb/tsdb.h"

namespace nb::internal::app::bll::testsupport {

class TsdbRecorder : public service::tsdb::TSDB {
 public:
  // What a statement gets once the queue is empty: one result holding one
  // empty series (a single statement), or one empty result per ";" of the
  // text (a batch of statements).
  enum class WhenEmpty { OneEmptySeries, EmptyPerStatement };
  explicit TsdbRecorder(WhenEmpty whenEmpty = WhenEmpty::OneEmptySeries) : whenEmpty_(whenEmpty) {}

  std::vector<std::string> sent;
  std::deque<std::vector<service::tsdb::QueryResult>> answers;  // one entry per statement

  // Queues one result holding these series.
  void Answer(std::vector<service::tsdb::Series> series) {
    service::tsdb::QueryResult r;
    r.Series = std::move(series);
    answers.push_back({std::move(r)});
  }

  errors::Result<std::vector<service::tsdb::QueryResult>> Query(const service::tsdb::Call&, const std::string&,
                                                                const std::string& statement) override {
    sent.push_back(statement);
    if (!answers.empty()) {
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    }
    std::vector<service::tsdb::QueryResult> none;
    if (whenEmpty_ == WhenEmpty::OneEmptySeries) {
      none.emplace_back().Series.emplace_back();
    } else {
      for (char ch : statement)
        if (ch == ';') none.emplace_back();
    }
    return none;
  }
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const service::tsdb::Call&,
                                                                             const std::string&,
                                                                             const std::string&) override {
    return std::map<std::string, std::vector<std::string>>{};
  }
  errors::Result<std::vector<service::tsdb::QueryResult>> QueryFilter(const service::tsdb::Call&, const std::string&,
                                                                      const std::vector<json::Map>&) override {
    return std::vector<service::tsdb::QueryResult>{};
  }
  errors::Result<void> Write(const service::tsdb::Call&, const std::string&,
                             const std::vector<service::tsdb::Row>&) override {
    return {};
  }

 private:
  WhenEmpty whenEmpty_;
};

}  // namespace nb::internal::app::bll::testsupport
