/*
 * Keeps the scheduler's entries in step with the stored backup plans. A request is checked for
 * rights, writes the row, and only then adds, replaces or removes the plan's entry; start-up
 * instead reads the plans of each project in the background and spreads out their first runs. When
 * an entry fires, its job takes the plan's hold and starts an export through the backup logic. The
 * mutex mu_ guards both the map of entries and the pending retry of the start-up.
 */
#include "internal/app/bll/backup/b_backup_cycle.h"

#include <ctime>

#include "internal/app/bll/b_stats.h"
#include "internal/app/executor/executor.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<BackupCycle>> BackupCycle::New(Deps d) {
  NB_TRY(module::Check("bll::BackupCycle",
                       {module::Required("Model", d.Model), module::Required("Runs", d.Runs),
                        module::Required("RoleModel", d.RoleModel),
                        module::Required("Cron", d.Cron), module::Required("BackupBll", d.BackupBll)}));
  return std::shared_ptr<BackupCycle>(new BackupCycle(std::move(d)));
}

// Turns the interval into whole hours: a Count of 2 with unit "d" gives 48 and "@every 48h". The
// update flag changes only the wording of some errors, not the checks.
errors::Result<std::string> BackupCycle::Spec(const entitys::BackupCycleSchema& plan, bool update) {
  if (!plan.Cycle) return errors::Err(errors::New("创建的BackupCycle的周期字段不存在或者类型不对!"));
  const std::string& unit = plan.Cycle->Unit;
  if (unit != "h" && unit != "d")
    return errors::Err(update ? errors::Errorf("修改的BackupCycle的周期的时间单位[%s]不是小时h或者天d", unit)
                              : errors::Errorf("创建的BackupCycle的周期的时间单位[%s]不是小时h或者天d!", unit));
  const std::int64_t hours = unit == "d" ? plan.Cycle->Count * 24 : plan.Cycle->Count;
  if (hours <= 0)
    return errors::Err(update ? errors::Errorf("修改BackupCycle的周期的数值[%d]不能小于等于0", hours)
                              : errors::Errorf("创建的BackupCycle的周期的数值[%d]不能小于等于0", hours));
  if (plan.FileName.empty())
    return errors::Err(errors::New(update ? "修改的BackupCycle的文件名字段不存在或者类型不对!"
                                          : "创建的BackupCycle的文件名字段不存在!"));
  return errors::Sprintf("@every %dh", hours);
}

std::optional<service::cron::EntryID> BackupCycle::EntryOf(const std::string& planId) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(planId);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// A plan without an entry, such as one already disabled, is left alone. Removal from the scheduler
// and from the map happens under one lock, so the two stay in agreement.
void BackupCycle::unschedule(const std::string& planId) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(planId);
  if (it == entries_.end()) return;
  d_.Cron->Remove(it->second);
  entries_.erase(it);
}

namespace {

// A schedule whose first run is at first, then as inner says.
class FirstAt final : public service::cron::Schedule {
 public:
  FirstAt(service::cron::TimePoint first, std::shared_ptr<const service::cron::Schedule> inner)
      : first_(first), inner_(std::move(inner)) {}
  service::cron::TimePoint Next(service::cron::TimePoint after) const override {
    // With first_ at 10:14 and an inner interval of 2 hours, asking at 09:00 gives 10:14. Asking
    // at 10:14 itself goes to the inner schedule and gives 12:14, so the first run is not
    // repeated.
    return after < first_ ? first_ : inner_->Next(after);
  }

 private:
  service::cron::TimePoint first_;
  std::shared_ptr<const service::cron::Schedule> inner_;
};

// One activation at a given time, then none.
class OnceAt final : public service::cron::Schedule {
 public:
  explicit OnceAt(service::cron::TimePoint at) : at_(at) {}
  service::cron::TimePoint Next(service::cron::TimePoint after) const override {
    return after < at_ ? at_ : service::cron::TimePoint{};
  }

 private:
  service::cron::TimePoint at_;
};

}  // namespace

errors::Result<void> BackupCycle::schedule(const Caller& c, const std::string& token,
                                           const entitys::BackupCycleSchema& plan, const std::string& spec,
                                           std::optional<service::cron::TimePoint> firstAt) {
  entitys::ExportPara para;
  para.Item = plan.Item;
  // Only the identity fields are copied. The job runs long after the request has ended, so the
  // request's context must not travel with it.
  Caller runAs;
  runAs.ProjectID = c.ProjectID;
  runAs.UserID = c.UserID;
  runAs.RemoteAddr = c.RemoteAddr;
  runAs.RequestType = c.RequestType;
  // The job captures copies and shared pointers, never this, because it outlives the call. It is
  // mutable since para.Name is set afresh on each run.
  auto job = [backup = d_.BackupBll, runs = d_.Runs, runAs, token, para, fileName = plan.FileName, id = plan.ID,
              spec]() mutable {
    // every core schedules the plan; the one that holds it backs up
    auto hold = runs->Take(runAs.ProjectID, RunJob(id));
    if (!hold) {
      logger::Infof("周期备份任务[%s %s]正由另一实例执行, 本次跳过", id, spec);
      return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The formatted local time takes 19 characters plus the terminator, so 32 bytes are enough.
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &tm);
    para.Name = fileName + "_" + at;
    // Export answers while its run is still going, so the hold is moved into a shared pointer that
    // the run keeps to its end. Releasing it here would let another instance start the same plan's
    // backup.
    if (auto r = backup->Export(runAs, token, para, std::make_shared<model::Runs::Hold>(std::move(*hold))); !r)
      logger::Errorf("执行周期备份任务[%s %s]失败:%s", id, spec, r.error().Error());
    else
      logger::Debugf("执行周期备份任务[%s %s]完成！", id, spec);
  };
  // Parsed before the old entry is touched, so a spec that cannot be parsed leaves the present
  // schedule running.
  auto every = service::cron::Parse(spec);
  if (!every) return errors::Err(errors::Errorf("创建定时任务[%s]失败！", spec));
  std::shared_ptr<const service::cron::Schedule> when = *every;
  if (firstAt) when = std::make_shared<FirstAt>(*firstAt, *every);
  // One lock covers the lookup, the removal and the insertion; otherwise two calls for the same
  // plan could each add an entry, and the map would remember only one.
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(plan.ID); it != entries_.end()) {
    // a request's entry is newer than what the start-up read
    if (firstAt) return {};
    d_.Cron->Remove(it->second);
    entries_.erase(it);
  }
  entries_[plan.ID] = d_.Cron->AddSchedule(when, std::move(job));
  return {};
}

errors::Result<void> BackupCycle::InitBackupCycleJob() {
  // These three dependencies are optional and New does not check them; if one is absent, this
  // succeeds with nothing scheduled.
  if (!d_.Projects || !d_.Background || !d_.Clock) return {};
  // The captured shared pointer keeps the object alive while the task waits in the executor.
  return d_.Background->Submit([self = shared_from_this()] { self->initProjects(); });
}

void BackupCycle::initProjects() {
  auto projects = d_.Projects->Projects({});
  if (projects) {
    // each project's plans count their places from here
    const service::cron::TimePoint began = d_.Clock->Now();
    for (const auto& p : *projects)
      if (auto r = initProject(p.ID, began); !r) logger::Errorf("项目[%s]启动失败:%s", p.ID, r.error().Error());
    return;
  }
  logger::Errorf("初始化周期备份定时任务失败:%s", projects.error().Error());
  // Tried again a minute later by a one-shot entry of the scheduler: no
  // thread of the short pool waits for that minute.
  std::lock_guard lk(mu_);
  // Stop sets the flag under this same mutex, so a retry is either seen and removed by Stop or not
  // armed here at all.
  if (stopping_.load()) return;
  const service::cron::TimePoint at = d_.Clock->Now() + kProjectsRetry;
  // The object owns the scheduler through d_, so a strong pointer inside an entry would form an
  // ownership cycle.
  std::weak_ptr<BackupCycle> weak = weak_from_this();
  // The callback locks mu_ before it reads retry_, so even if it fires at once it waits until this
  // assignment is done.
  retry_ = d_.Cron->AddSchedule(std::make_shared<OnceAt>(at), [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      // The fired entry removes itself, and clearing retry_ lets a later failure arm a new one.
      if (self->retry_) self->d_.Cron->Remove(*self->retry_);
      self->retry_.reset();
      if (self->stopping_.load()) return;
    }
    // The read goes back to the background executor. If the list fails again, initProjects arms
    // another retry, and so on until it succeeds or Stop is called.
    if (auto r = self->d_.Background->Submit([self] { self->initProjects(); }); !r)
      logger::Errorf("初始化周期备份定时任务失败:%s", r.error().Error());
  });
}

// Touches only the start-up's retry; entries of plans already scheduled stay in the scheduler.
void BackupCycle::Stop() {
  std::lock_guard lk(mu_);
  stopping_.store(true);
  if (retry_) d_.Cron->Remove(*retry_);
  retry_.reset();
}

errors::Result<void> BackupCycle::initProject(const std::string& project, service::cron::TimePoint began) {
  // No request stands behind a start-up run, so the plans run as the configured root user and with
  // an empty token.
  Caller root;
  root.ProjectID = project;
  root.UserID = d_.RootUserName;
  root.RemoteAddr = "127.0.0.1";
  service::reldb::QueryOption q;
  for (const char* col : {"name", "fileName", "item", "cycle", "disable"}) q.Project[col] = json::Value(std::int64_t{1});
  auto found = d_.Model->Query(root.Ctx, project, std::move(q));
  if (!found) return errors::Err(errors::Errorf("获取周期备份数据错误:%s", found.error().Error()));
  int n = 0;
  for (const auto& row : found->second) {
    entitys::BackupCycleSchema plan;
    NB_TRY(plan.FromEntity(&row));
    if (plan.Disable) continue;
    // Counts enabled plans from 1. A plan whose interval is then refused still uses up its place.
    ++n;
    auto spec = Spec(plan, false);
    if (!spec) {
      logger::Errorf("项目[%s]的周期备份[%s]添加定时任务失败:%s", project, plan.Name, spec.error().Error());
      continue;
    }
    const auto every = std::chrono::hours(plan.Cycle->Unit == "d" ? plan.Cycle->Count * 24 : plan.Cycle->Count);
    // For the third enabled plan with a daily interval, the first run comes 3 × 7 minutes plus 24
    // hours after began, that is 24 hours 21 minutes.
    if (auto r = schedule(root, "", plan, *spec, began + kPlanStagger * n + every); !r)
      logger::Errorf("项目[%s]的周期备份[%s]添加定时任务失败:%s", project, plan.Name, r.error().Error());
  }
  return {};
}

errors::Result<void> BackupCycle::Create(const Caller& c, const std::string& token, entitys::BackupCycleSchema& plan,
                                         std::string* field) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  auto set = [&](const char* f) {
    if (field) *field = f;
  };
  // The id is needed before the row is stored because the name check uses it and the scheduler
  // entry is keyed by it. It is written into the caller's plan, which is how the caller learns it.
  if (plan.ID.empty()) plan.ID = json::ObjectID::New().Hex();
  // Stays in scope until the method returns, so the name check and the write fall under the same
  // hold.
  auto names = d_.Model->HoldNames(c.ProjectID);
  if (auto r = d_.Model->CheckName(c.Ctx, c.ProjectID, plan.ID, plan.Name); !r) {
    set("name");
    return r;
  }
  std::string spec;
  // The interval is checked before anything is stored. A disabled plan skips the check and leaves
  // spec empty, which later means that no entry is made.
  if (!plan.Disable) {
    auto s = Spec(plan, false);
    if (!s) {
      set("cycle");
      return errors::Err(s.error());
    }
    spec = *s;
  }
  auto row = plan.ToEntity();
  if (!row) {
    set("cron");
    return errors::Err(errors::Errorf("转化失败:%s", row.error().Error()));
  }
  NB_TRY(d_.Model->Create(c.Ctx, c.ProjectID, &*row));
  // the entry comes once the plan is stored
  if (!spec.empty())
    if (auto r = schedule(c, token, plan, spec); !r) {
      set("cron");
      return r;
    }
  return {};
}

errors::Result<void> BackupCycle::Update(const Caller& c, const std::string& token, const std::string& id,
                                         entitys::BackupCycleSchema plan) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  // The id argument wins over whatever ID the submitted plan carries.
  plan.ID = id;
  auto names = d_.Model->HoldNames(c.ProjectID);
  NB_TRY(d_.Model->CheckName(c.Ctx, c.ProjectID, id, plan.Name));
  std::string spec;
  if (!plan.Disable) {
    NB_ASSIGN_OR_RETURN(spec, Spec(plan, true));
  }
  auto row = plan.ToEntity();
  if (!row) return errors::Err(errors::Errorf("转化失败:%s", row.error().Error()));
  NB_TRY(d_.Model->Update(c.Ctx, c.ProjectID, id, *row));
  if (plan.Disable) {
    unschedule(id);
    return {};
  }
  // The entry is replaced even when the interval is unchanged, because the old job holds its own
  // copies of the item, the file name and the token.
  return schedule(c, token, plan, spec);
}

errors::Result<void> BackupCycle::Delete(const Caller& c, const std::string& id) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  // The row goes first: if the store fails, the method returns here and the plan keeps its entry.
  NB_TRY(d_.Model->Delete(c.Ctx, c.ProjectID, id));
  unschedule(id);
  return {};
}

errors::Result<entitys::BackupCycleSchema> BackupCycle::Get(const Caller& c, const std::string& id) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  NB_ASSIGN_OR_RETURN(auto row, d_.Model->Get(c.Ctx, c.ProjectID, id));
  entitys::BackupCycleSchema out;
  if (row.ID.empty()) return out;
  NB_TRY(out.FromEntity(&row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::BackupCycleSchema>>> BackupCycle::Query(
    const Caller& c, service::reldb::QueryOption query) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  NB_ASSIGN_OR_RETURN(auto found, d_.Model->Query(c.Ctx, c.ProjectID, std::move(query)));
  std::vector<entitys::BackupCycleSchema> out(found.second.size());
  // One row that cannot be converted fails the whole query instead of being dropped from the list.
  for (std::size_t i = 0; i < out.size(); ++i) NB_TRY(out[i].FromEntity(&found.second[i]));
  return std::make_pair(found.first, std::move(out));
}

}  // namespace nb::internal::app::bll
