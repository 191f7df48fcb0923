#pragma once
// Holds of scheduled runs that move or remove data (archive and clean
// passes, log retention plans, backup plans). Several cores sharing one
// store each schedule the same runs; the first to take a run's hold runs
// it and the others skip it. The hold lives in the store (a session lock
// on PostgreSQL and MariaDB; within the process on SQLite, which one
// process owns).

#include <memory>
#include <optional>
#include <string_view>

#include "errors/errors.h"
#include "internal/app/model/model/m_store.h"
#include "service/threads/keyed_mutex.h"

namespace nb::internal::app::model {

class Runs {
 public:
  // Lets go of the run when it goes.
  using Hold = service::threads::KeyedMutex::Hold;

  static errors::Result<std::shared_ptr<Runs>> New(std::shared_ptr<service::reldb::Store> store);

  // The hold of job in project for one run; nothing while another run, in
  // this process or another, holds it.
  std::optional<Hold> Take(std::string_view project, std::string_view job) const;

 private:
  explicit Runs(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
