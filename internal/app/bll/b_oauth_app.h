#pragma once
// OAuth application registrations: unique names, and client credentials the
// service issues itself on create and on every replace.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_oauth_app.h"
#include "service/entitys/oauth_app.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

// 16 bytes of the cryptographic random source as lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12 digits.
errors::Result<std::string> NewClientCredential();

class OauthApp {
 public:
  using Schema = service::entitys::OauthAppSchema;
  struct Deps {
    std::shared_ptr<model::OauthApp> OauthAppModel;
  };
  static errors::Result<std::shared_ptr<OauthApp>> New(Deps d);

  // field receives the member that made a write fail ("name"). doc gets its
  // id and the issued "clientid" and "clientsecret" (what it carried is
  // replaced).
  errors::Result<void> Create(const Caller& caller, Schema& doc, std::string* field = nullptr);
  // Writes the members that carry a value; an empty name keeps the stored one.
  errors::Result<void> Update(const Caller& caller, const std::string& id, Schema doc, std::string* field = nullptr);
  // Writes the whole record with newly issued credentials, returned in doc.
  errors::Result<void> Replace(const Caller& caller, const std::string& id, Schema& doc, std::string* field = nullptr);
  // An unknown id is an empty document.
  errors::Result<Schema> Get(const Caller& caller, const std::string& id);
  // Without a projection only ids and names are read.
  errors::Result<std::pair<std::int64_t, std::vector<Schema>>> Query(const Caller& caller,
                                                                     service::reldb::QueryOption query);
  // Deleting an unknown id succeeds and changes nothing.
  errors::Result<void> Delete(const Caller& caller, const std::string& id);

 private:
  explicit OauthApp(Deps d) : d_(std::move(d)) {}
  static errors::Result<void> issue(Schema& doc);
  Deps d_;
};

}  // namespace nb::internal::app::bll
