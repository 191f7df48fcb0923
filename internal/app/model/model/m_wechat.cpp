/*
 * Writes a WeChat identity onto a user row. New hands out an object only when it has a store,
 * which is why Bind can dereference store_ without testing it.
 */
#include "internal/app/model/model/m_wechat.h"

#include "internal/app/model/model/m_wrap.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace reldb = service::reldb;

errors::Result<std::shared_ptr<WeChat>> WeChat::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::WeChat", "DB"));
  return std::shared_ptr<WeChat>(new WeChat(std::move(store)));
}

errors::Result<void> WeChat::Bind(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const std::string& openid, const std::string& openName) {
  service::entitys::User row;
  row.ID = id;
  row.Openid = openid;
  row.OpenName = openName;
  // The other members of row still hold their defaults; Columns::Only keeps them out of the write,
  // so the rest of the user's stored data stays as it is.
  NB_TRY(
      reldb::UpdateByIDAs(*store_, ctx, project, json::Value(id), row, reldb::Columns::Only({"openid", "openName"})));
  return {};
}

}  // namespace nb::internal::app::model
