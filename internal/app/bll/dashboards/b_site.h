#pragma once
// Sites: the front-end configurations of a project, each with its theme,
// home dashboard and the dashboards that name it. Deleting a site deletes
// its dashboards with it, each of which the caller must be allowed to
// delete; all go in one transaction or none.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "service/clock/clock.h"
#include "service/entitys/site.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::model {
class Site;
}  // namespace nb::internal::app::model

namespace nb::internal::app::bll {

class Dashboard;

class Site {
 public:
  struct Deps {
    std::shared_ptr<model::Site> SiteModel;
    std::shared_ptr<Dashboard> Dashboards;  // the delete right and logs of the site's dashboards
    std::shared_ptr<service::clock::Clock> Clock;
  };
  static errors::Result<std::shared_ptr<Site>> New(Deps d);

  // A refusal of the name rule carries the field "name" in its error.
  errors::Result<void> Create(const Caller& c, service::entitys::SiteSchema& rec);
  // The members sent (their names in sent, false, 0 and "" included) and
  // the record's other non-empty members; an empty name is no name given.
  // An unknown id is ErrNotFound.
  errors::Result<void> Update(const Caller& c, const std::string& id, service::entitys::SiteSchema rec,
                              std::vector<std::string> sent = {});
  // Every member, the creation time kept; an unknown id is inserted.
  errors::Result<void> Replace(const Caller& c, const std::string& id, service::entitys::SiteSchema rec);
  errors::Result<service::entitys::SiteSchema> Get(const Caller& c, const std::string& id);
  // The sites of the option after its relation keys were rewritten.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::SiteSchema>>> Query(
      const Caller& c, service::reldb::QueryOption& query);
  // The site and its dashboards; refused (nothing deleted) when one of them
  // is not the caller's to delete. Each dashboard is logged as deleted.
  errors::Result<void> Delete(const Caller& c, const std::string& id);
  // The site's record alone, for a restore that puts back the sites of a
  // backup after its dashboards: those dashboards stay.
  errors::Result<void> DeleteAlone(const Caller& c, const std::string& id);

 private:
  explicit Site(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
