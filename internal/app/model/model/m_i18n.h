#pragma once
// Data access of the language packs (SQL table "i18n"): the uniqueness of
// their basic "code" and "name", and the reads.
//
// Built by I18N::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/i18n.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodePackNameEmpty = 120010002;
inline constexpr std::int64_t kCodePackNameTaken = 120010003;
inline constexpr std::int64_t kCodePackCodeEmpty = 120010004;
inline constexpr std::int64_t kCodePackCodeTaken = 120010005;
inline constexpr const char* kMsgPackNameTaken = "名称[%s]已被占用";
inline constexpr const char* kMsgPackCodeTaken = "标识[%s]已被占用";

class I18N {
 public:
  using Ctx = nb::logger::Context;
  using Record = service::entitys::I18N;

  static errors::Result<std::shared_ptr<I18N>> New(std::shared_ptr<service::reldb::Store> store);

  // Holds the language pack codes and names of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "i18n");
  }
  // The code is not blank and no pack but id's has it as its basic "code".
  errors::Result<void> CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                               const std::string& code);
  // The same for the basic "name".
  errors::Result<void> CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The records of the option, always with "id".
  errors::Result<std::pair<std::int64_t, std::vector<Record>>> Query(const Ctx& ctx, std::string_view project,
                                                                     service::reldb::QueryOption query);
  // An id without a row gives an empty record.
  errors::Result<Record> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  errors::Result<void> Save(const Ctx& ctx, std::string_view project, Record& row);
  // Writes the members the record sets.
  errors::Result<void> Update(const Ctx& ctx, std::string_view project, const Record& row);
  // Writes the whole record (what it leaves out becomes null).
  errors::Result<void> Replace(const Ctx& ctx, std::string_view project, Record row);
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);

 private:
  explicit I18N(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  errors::Result<bool> taken(const Ctx& ctx, std::string_view project, const std::string& id,
                             const std::string& member, const std::string& value);
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
