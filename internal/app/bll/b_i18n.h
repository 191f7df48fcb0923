#pragma once
// Language packs: a pack's basic "code" and "name" are unique in the project.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_i18n.h"
#include "service/entitys/i18n.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

class I18N {
 public:
  using Schema = service::entitys::I18NSchema;
  struct Deps {
    std::shared_ptr<model::I18N> I18NModel;
  };
  static errors::Result<std::shared_ptr<I18N>> New(Deps d);

  // field receives the member that made a write fail ("code" or "name").
  // A pack without an id gets a new object id.
  errors::Result<void> Create(const Caller& caller, Schema& doc, std::string* field = nullptr);
  // Writes "basic" and "advanced" when doc gives them.
  errors::Result<void> Update(const Caller& caller, const std::string& id, Schema doc, std::string* field = nullptr);
  // Writes the whole pack; what doc leaves out becomes empty.
  errors::Result<void> Replace(const Caller& caller, const std::string& id, Schema doc, std::string* field = nullptr);
  // An unknown id is an empty document.
  errors::Result<Schema> Get(const Caller& caller, const std::string& id);
  // Without a projection only the ids are read.
  errors::Result<std::pair<std::int64_t, std::vector<Schema>>> Query(const Caller& caller,
                                                                     service::reldb::QueryOption query);
  // Deleting an unknown id succeeds and changes nothing.
  errors::Result<void> Delete(const Caller& caller, const std::string& id);

 private:
  explicit I18N(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<void> check(const Caller& caller, const std::string& id, const Schema& doc, std::string* field);
};

}  // namespace nb::internal::app::bll
