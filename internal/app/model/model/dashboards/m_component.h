#pragma once
// Data access of users' saved display components ("component"): the name
// rule across the whole table, one component with its owner, lists that
// embed owners one read, and the writes.
//
// Built by Component::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/component.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

class Component {
 public:
  static errors::Result<std::shared_ptr<Component>> New(std::shared_ptr<service::reldb::Store> store);

  // A name blank after trimming is 120010002; one that another component
  // of any owner holds is 120010003 "名称[%s]已被占用".
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The components of the option, always with "id" and "name"; projection
  // keys "user" and "user.<x>" embed the owners (id, name and each x), read
  // once; an owner that is gone embeds nothing.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Component>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // The component with its owner (no password); an unknown id gives an empty row.
  errors::Result<service::entitys::Component> Get(const nb::logger::Context& ctx, std::string_view project,
                                                  const std::string& id);

  errors::Result<void> Save(const nb::logger::Context& ctx, std::string_view project,
                            service::entitys::Component row);
  // The row's non-empty columns.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project,
                              const service::entitys::Component& row);
  // Every column of the row, empty ones included.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project,
                               const service::entitys::Component& row);
  errors::Result<void> Delete(const nb::logger::Context& ctx, std::string_view project, const std::string& id);

 private:
  explicit Component(std::shared_ptr<service::reldb::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
