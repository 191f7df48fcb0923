#pragma once
// For the tests of the definitions logic: the logic over this process's
// caches alone (no Redis: a dropped definition leaves the local cache at
// once), and a broker that takes every publication.

#include <memory>
#include <string>
#include <vector>

#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/model/model/m_keys.h"
#include "service/mq/mq.h"

namespace nb::internal::app::bll::testsupport {

struct TableSchemaWithoutRedis {
  // New's checks, except that Keys has no Redis.
  static errors::Result<std::shared_ptr<TableSchema>> New(TableSchema::Deps d) {
    if (!d.Keys) d.Keys = std::make_shared<model::Keys>(nullptr);
    return TableSchema::build(std::move(d), false);
  }
};

class AcceptingMQ final : public service::mq::MQ {
 public:
  void Callback(std::shared_ptr<service::mq::Callback>) override {}
  errors::Result<void> Consume(const logger::Context&, const std::vector<std::string>&, int,
                               service::mq::Handler) override {
    return {};
  }
  errors::Result<void> Publish(const logger::Context&, const std::vector<std::string>&, std::string_view) override {
    return {};
  }
  errors::Result<void> UnSubscription(const logger::Context&, const std::vector<std::string>&) override { return {}; }
};

}  // namespace nb::internal::app::bll::testsupport
