/*
 * Runs the plans that clean or archive a project's logs, on a schedule or once on request, and
 * manages the archived logs. A plan lives in two places: its row in CycleModel, and a scheduled
 * job listed in jobs_ under project, kind and name. scheduleCronJob builds the job and replaceJob
 * enters it, so a change builds first, stores second and enters last. A due job runs clearAllLogs,
 * which reads the row again before acting. mu_ guards jobs_, retry_ and the start and stop flags;
 * stopping_ is shared with archive tasks that may outlive the object.
 */
#include "internal/app/bll/b_cycle.h"

#include "internal/app/model/model/m_runs.h"

#include <ctime>
#include <tuple>

#include "internal/app/bll/logs/b_log.h"
#include "internal/app/bll/logs/b_log_types.h"
#include "internal/app/bll/b_stats.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/executor/executor.h"
#include "internal/app/model/model/m_cycle.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_runs.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "service/cron/calendar.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace cron = service::cron;
using logplan::CycleConfigSchema;
using logplan::OperationLog;

namespace {

// The deadline of one archive move, and the pause before the project list
// is asked again when start-up could not read it.
constexpr std::chrono::seconds kArchiveLimit{3600};
constexpr const char* kResumeRetry = "@every 60s";

json::Value TypesFilter(const LogTypes& types) {
  json::Array a;
  for (const auto& t : types) a.push_back(json::Value(t));
  return json::Value(std::move(a));
}

// The year in the local time zone of the process; tm_year counts from 1900, so 124 stands for
// 2024.
int LocalYear(cron::TimePoint t) {
  std::time_t s = cron::Clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&s, &lt);
  return lt.tm_year + 1900;
}

json::Value RowJSON(const entitys::CycleConfig& row) { return json::Value(row.ToValueRow()); }

Caller Background(const std::string& project) {
  Caller c;
  c.ProjectID = project;
  return c;
}

}  // namespace

Cycle::Cycle(Deps d) : d_(std::move(d)) {
  // The scheduler gets the same clock the plans are computed with, so the start of a schedule and
  // its due times rest on one source of time.
  scheduler_ = std::make_shared<cron::Cron>(std::vector<cron::JobWrapper>{cron::SkipIfStillRunning}, d_.Clock);
}

Cycle::~Cycle() { Stop(); }

errors::Result<std::shared_ptr<Cycle>> Cycle::New(Deps d) {
  NB_TRY(module::Check("bll::Cycle", {module::Required("CycleModel", d.CycleModel),
                                      module::Required("Runs", d.Runs),
                                      module::Required("LogBll", d.LogBll),
                                      module::Required("RoleModel", d.RoleModel),
                                      module::Required("Context", d.Context),
                                      module::Required("Projects", d.Projects),
                                      module::Required("LongRuns", d.LongRuns),
                                      module::Required("Clock", d.Clock)}));
  // Ownership by shared_ptr is needed, not just convenient: scheduleCronJob calls weak_from_this,
  // which without a shared owner gives an empty pointer, and the jobs would then do nothing.
  return std::shared_ptr<Cycle>(new Cycle(std::move(d)));
}

// The tests run from cheap to costly, and the role model is asked last. A service request passes
// without a user, so the test for an empty user must follow it. An empty RootUserName means no
// root user is set and matches nobody.
errors::Result<void> Cycle::mayWrite(const Caller& in) {
  if (in.RequestType == "service") return {};
  if (in.UserID.empty()) return errors::Err(errors::ErrNoPerm);
  if (!d_.RootUserName.empty() && in.UserID == d_.RootUserName) return {};
  NB_ASSIGN_OR_RETURN(bool admin, d_.RoleModel->AdminRoleCheck(in.Ctx, in.ProjectID, in.UserID));
  if (!admin) return errors::Err(errors::ErrNoPerm);
  return {};
}

// The entry is created under a bare caller that has just the project and the context; the acting
// user goes into the record instead. The outcome goes to logger::Dropped and is not returned, so
// an operation that is already done still succeeds when its log entry cannot be written.
void Cycle::insertLog(const logger::Context& ctx, const std::string& project, const std::string& remoteAddr,
                      const std::string& userId, const OperationLog& texts, std::optional<json::Value> data,
                      std::optional<json::Value> old) {
  entitys::LogSchema log;
  log.ID = json::ObjectID::New().Hex();
  log.RemoteAddr = remoteAddr;
  log.Type = texts.Type;
  log.Message = texts.Message;
  log.Diff = texts.Diff;
  if (data) log.Data = std::move(*data);
  if (old) log.OldData = std::move(*old);
  log.User = std::make_shared<entitys::UserSchema>();
  log.User->ID = userId;
  Caller c = Background(project);
  c.Ctx = ctx;
  logger::Dropped(ctx, d_.LogBll->Create(c, log), "日志管理操作日志的写入");
}

// Validates the plan and compares it with the project's stored plans. The same name and kind under
// another id is refused. Otherwise only equal, non-empty type lists count: with the same kind that
// is a duplicate, with different kinds it is refused if the times are equal too. So two clean
// plans for the same types clash at any times, while a clean and an archive plan for them may
// stand side by side at different times.
errors::Result<void> Cycle::typeDuplicationCheck(const Caller& in, CycleConfigSchema& plan) {
  NB_ASSIGN_OR_RETURN(auto stored, d_.CycleModel->QueryCron(in.Ctx, in.ProjectID, {}));
  if (auto r = plan.Validate(); !r)
    return errors::Err(errors::Wrap400ErrResponse(r.error(), kCodePlanInvalid, std::nullopt, "%s", r.error().Error()));
  const LogTypes mine = GetTypes(plan.Type);
  for (const auto& row : stored.second) {
    CycleConfigSchema other;
    other.FromEntity(row);
    // A stored plan that no longer validates is logged and passed over, so one bad row does not
    // block new plans.
    if (!other.Validate()) {
      logger::WithContext(in.Ctx).Errorf("项目 [%s] 周期任务配置 [%s] 无效: ", in.ProjectID, other.PlanName);
      continue;
    }
    if (other.PlanName == plan.PlanName && other.TaskType == plan.TaskType) {
      if (other.ID != plan.ID)
        return errors::Err(errors::New400Response(kCodePlanCreate, "项目 [%s] 已存在名称为 [%s] 的定时任务",
                                                  in.ProjectID, plan.PlanName));
      continue;
    }
    if (other.ID == plan.ID) continue;  // the plan itself, under its old name
    const LogTypes theirs = GetTypes(other.Type);
    // An empty list means the plan is not limited by type. It is not treated as overlapping with
    // anything, not even with another empty list.
    if (mine.empty() || theirs.empty() || mine != theirs) continue;
    if (other.TaskType != plan.TaskType) {
      if (other.IsTimeEqual(plan))
        return errors::Err(
            errors::New400Response(kCodePlanCleanIsArchive, "项目 [%s] 的清除任务与归档任务配置完全相同", in.ProjectID));
    } else {
      return errors::Err(errors::New400Response(kCodePlanSameTypes, "日志类型配置与 [%s] 完全重复", other.PlanName));
    }
  }
  return {};
}

// Turns a plan into a live job. The job is in the scheduler when this returns, but not yet in
// jobs_, so the caller must either pass it to replaceJob or remove it from the scheduler;
// otherwise Stop and later changes would not find it.
errors::Result<CronJob> Cycle::scheduleCronJob(const std::string& project, CycleConfigSchema plan) {
  if (auto r = plan.Validate(); !r)
    return errors::Err(errors::New400Response(kCodePlanInvalid, "定时清除任务配置不合规:%s", r.error().Error()));
  // The jobs hold a weak pointer because this object owns the scheduler and the scheduler owns the
  // jobs; a shared pointer would close that circle and keep the object alive for good.
  std::weak_ptr<Cycle> weak = weak_from_this();
  const auto now = d_.Clock->Now();
  // The cap keeps the narrowing to int in range: a cycle of 5000000000 becomes 1073741824. The
  // year job takes a remainder by n, so a plan that gets this far must not have a cycle of 0.
  const int n = static_cast<int>(std::min<std::int64_t>(plan.Cycle, 1 << 30));
  auto refused = [](const errors::ResponseError& e) {
    return errors::Err(errors::New400Response(kCodePlanSchedule, "设置定时任务失败: %s", e.Error()));
  };
  errors::Result<std::shared_ptr<const cron::Schedule>> schedule = nullptr;
  cron::Job job = [weak, project, plan] {
    if (auto self = weak.lock()) self->clearAllLogs(project, plan);
  };
  if (plan.CycleType == "day" || plan.CycleType == "week" || plan.CycleType == "month") {
    auto at = cron::ParseTimeOfDay(plan.TimeConfig.HMS);
    if (!at) return refused(at.error());
    if (plan.CycleType == "day") schedule = cron::EveryDays(n, *at, now);
    else if (plan.CycleType == "week") schedule = cron::EveryWeeks(n, plan.TimeConfig.TimeWeek, *at, now);
    else schedule = cron::EveryMonths(n, static_cast<int>(plan.TimeConfig.Day), *at, now);
  } else if (plan.CycleType == "year") {
    auto exp = plan.TimeConfig.toCronExp(plan.CycleType);
    if (!exp) return refused(exp.error());
    schedule = cron::Parse(*exp);
    const int startYear = LocalYear(now);
    auto clock = d_.Clock;
    // The cron expression fires once a year and the job itself skips the years between. With n = 3
    // and a job made in 2024, the remainders for 2024 to 2027 are 0, 1, 2 and 0, so it runs in
    // 2024 and 2027. The start year is not stored: a job rebuilt by an update or at start-up
    // counts from that year.
    job = [weak, project, plan, startYear, clock, n] {
      // every n-th year, counted from the year the job was made
      if ((LocalYear(clock->Now()) - startYear) % n > 0) return;
      if (auto self = weak.lock()) self->clearAllLogs(project, plan);
    };
  } else {
    return errors::Err(errors::New400Response(kCodePlanCycleType, "不支持的周期类型: %s", plan.CycleType));
  }
  if (!schedule) return refused(schedule.error());
  CronJob out;
  out.Job = scheduler_->AddSchedule(*schedule, std::move(job));
  out.Config = std::move(plan);
  out.ProjectId = project;
  return out;
}

// Drops the job known under the previous name and enters the new one. Renaming "a" to "b" passes
// previous "a" and a job whose config says "b". A job id of 0 means there is no new job, which
// makes this the delete as well. Remove is called with mu_ held, so it must not wait for a running
// job that wants the same lock.
void Cycle::replaceJob(const CronJob& job, const std::string& taskType, const std::string& previous) {
  std::lock_guard lk(mu_);
  auto& entry = jobs_[job.ProjectId];
  if (auto it = entry.find({taskType, previous}); it != entry.end()) {
    if (it->second.Job != 0) {
      logger::Infof("删除项目 [%s] 原始定时任务，plan=%s", job.ProjectId, previous);
      scheduler_->Remove(it->second.Job);
    }
    entry.erase(it);
  }
  if (job.Job == 0) return;
  // A rename can land on a name that already has a job here; without this its job would go on
  // running with no entry pointing to it.
  if (auto it = entry.find({taskType, job.Config.PlanName}); it != entry.end() && it->second.Job != 0)
    scheduler_->Remove(it->second.Job);
  logger::Infof("已更新项目 [%s] 定时任务, 配置: %v", job.ProjectId,
                json::MarshalValue(job.Config.ToJSON()).value_or(""));
  entry[{taskType, job.Config.PlanName}] = job;
}

// Asks the stored row at the moment of the run, so a plan that another instance disabled or
// deleted does nothing here although its job is still scheduled. A failed lookup, or anything but
// exactly one row, means no run. A row without a disabled value counts as enabled.
bool Cycle::shouldExecute(const std::string& project, const CycleConfigSchema& plan) {
  reldb::QueryOption q;
  q.Filter = {{"name", json::Value(plan.PlanName)}, {"task_type", json::Value(plan.TaskType)}};
  auto found = d_.CycleModel->QueryCron({}, project, q);
  if (!found || found->second.size() != 1) {
    logger::Warnf("执行清除: 检查配置出错: project=%s, name=%s, msg=%s", project, plan.PlanName,
                  found ? std::string() : found.error().Error());
    return false;
  }
  const bool run = !found->second.front().Disabled.value_or(false);
  logger::Debugf("项目[%s]的计划[%s]是否执行: %t", project, plan.PlanName, run);
  return run;
}

// The key the instances compete for, so it must be built alike on each of them. The kind is part
// of it, so a clean and an archive plan of one name do not block each other.
std::string Cycle::RunJob(const CycleConfigSchema& plan) { return "logplan\n" + plan.TaskType + "\n" + plan.PlanName; }

// The body of a scheduled job. It uses the plan captured when the job was built; the stored row
// just decides whether to run. The result is 0 for a skipped and a failed run as well as for one
// that found nothing, so it does not tell these apart.
std::int64_t Cycle::clearAllLogs(const std::string& project, const CycleConfigSchema& plan) {
  if (stopping_->load() || !shouldExecute(project, plan)) return 0;
  // every core schedules the plan; the one that holds it runs it
  auto hold = d_.Runs->Take(project, RunJob(plan));
  if (!hold) {
    logger::Infof("项目 [%s] 的日志计划 [%s] 正由另一实例执行, 本次跳过", project, plan.PlanName);
    return 0;
  }
  // An archive run goes on after this method has returned, so the hold is shared with its task and
  // lasts until the task is destroyed. For a clean run it ends with this method.
  auto held = std::make_shared<model::Runs::Hold>(std::move(*hold));
  json::Map filter;
  // Without types the filter stays empty, and the run covers the logs of all types.
  if (LogTypes types = GetTypes(plan.Type); !types.empty()) filter["type"] = TypesFilter(types);
  std::int64_t n = 0, an = 0;
  if (plan.TaskType == logplan::kClean) {
    auto r = d_.CycleModel->CleanOnce({}, project, plan.CleanArchive, filter);
    if (!r) {
      logger::Errorf("项目 [%s] 定时日志清除 [%s] 失败: %s", project, plan.PlanName, r.error().Error());
      return 0;
    }
    std::tie(n, an) = *r;
  } else {
    auto r = archiveOnce({}, project, filter, held);
    if (!r) return 0;
    n = *r;
  }
  const std::string user = plan.User && !plan.User->User.empty() ? plan.User->User : "admin";
  insertLog({}, project, "", user, plan.GenerateArcLog(n, an));
  return n;
}

// Counts the matching logs, hands the move to LongRuns and returns at once. The result is
// therefore the number found beforehand, not the number moved. The hold is not used in the task;
// it is captured to live as long as the task does.
errors::Result<std::int64_t> Cycle::archiveOnce(const logger::Context& ctx, const std::string& project,
                                               json::Map filter, std::shared_ptr<void> hold) {
  auto n = d_.CycleModel->CountLogs(ctx, project, filter);
  if (!n) {
    logger::WithContext(ctx).Errorf("查询日志条数失败：%s", n.error().Error());
    return n;
  }
  // The count bounds the loop, so logs that keep arriving cannot prolong it without end. If a page
  // held 100 logs, 250 would give 250 / 100 + 1 = 3 passes. 200 would also give 3, the last of
  // which finds nothing and returns.
  const std::int64_t passes = *n / model::kArchivePage + 1;
  // The task captures the store and the stop flag instead of this object, so it can finish or stop
  // after the object is gone.
  auto task = [store = d_.CycleModel, stopping = stopping_, ctx, project, filter = std::move(filter), passes,
               hold = std::move(hold)] {
    const auto deadline = std::chrono::steady_clock::now() + kArchiveLimit;
    for (std::int64_t i = 0; i < passes; ++i) {
      // a stop or the deadline ends the move between pages; what moved stays moved
      if (stopping->load() || std::chrono::steady_clock::now() >= deadline) return;
      auto moved = store->ArchivePage(ctx, project, filter);
      if (!moved) {
        logger::WithContext(ctx).Errorf("操作日志归档失败: %s", moved.error().Error());
        if (stopping->load()) return;
        // A failed page gets one more try at once. If that fails too, its pass is used up and the
        // loop goes on to the next, so a lasting failure ends after the counted passes.
        moved = store->ArchivePage(ctx, project, filter);
        if (!moved) {
          logger::WithContext(ctx).Errorf("操作日志归档失败: %s", moved.error().Error());
          continue;
        }
      }
      if (*moved == 0) return;
    }
  };
  NB_TRY(d_.LongRuns->Submit(std::move(task)));
  return *n;
}

// Checks permission, name and overlap before anything is changed; the plan itself is validated in
// typeDuplicationCheck. The id and the user are written into the caller's plan. Service requests
// leave no operation log.
errors::Result<void> Cycle::Create(const Caller& in, CycleConfigSchema& plan) {
  NB_TRY(mayWrite(in));
  if (plan.ID.empty()) plan.ID = json::ObjectID::New().Hex();
  if (auto r = d_.CycleModel->CheckName(in.Ctx, in.ProjectID, plan.PlanName, plan.TaskType); !r)
    return errors::Err(errors::New400Response(kCodePlanCreate, "项目 [%s] 添加定时任务失败: %s", in.ProjectID,
                                              r.error().Error()));
  NB_TRY(typeDuplicationCheck(in, plan));
  plan.User = logplan::UserInfo{in.UserID, in.RemoteAddr};
  const json::Value logged = plan.ToJSON();
  // The job is built before the plan is stored: a plan it cannot run is never stored.
  NB_ASSIGN_OR_RETURN(auto job, scheduleCronJob(in.ProjectID, plan));
  auto row = plan.ToEntity();
  if (auto r = d_.CycleModel->CreateCron(in.Ctx, in.ProjectID, &row); !r) {
    // The new job is live already but not in jobs_, so this is the last place that knows its id.
    scheduler_->Remove(job.Job);
    return errors::Err(r.error());
  }
  replaceJob(job, plan.TaskType, plan.PlanName);
  if (in.RequestType == "service") return {};
  const char* text = plan.TaskType == logplan::kClean     ? "添加日志清除配置"
                     : plan.TaskType == logplan::kArchive ? "添加日志归档配置"
                                                          : nullptr;
  if (text) insertLog(in.Ctx, in.ProjectID, in.RemoteAddr, in.UserID, {text, text, text}, logged, json::Value::Object());
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<CycleConfigSchema>>> Cycle::Query(const Caller& in,
                                                                                   reldb::QueryOption query) {
  NB_ASSIGN_OR_RETURN(auto found, d_.CycleModel->QueryCron(in.Ctx, in.ProjectID, std::move(query)));
  std::vector<CycleConfigSchema> out;
  // With no rows the total is given as 0 as well, whatever count came with the empty page.
  if (found.second.empty()) return std::make_pair(std::int64_t{0}, std::move(out));
  for (const auto& row : found.second) {
    CycleConfigSchema v;
    v.FromEntity(row);
    out.push_back(std::move(v));
  }
  return std::make_pair(found.first, std::move(out));
}

// A missing plan is a success with an empty optional, so the caller can tell it from a failed
// lookup.
errors::Result<std::optional<CycleConfigSchema>> Cycle::QueryByName(const Caller& in, const std::string& name,
                                                                    const std::string& taskType) {
  NB_ASSIGN_OR_RETURN(auto row, d_.CycleModel->GetCron(in.Ctx, in.ProjectID, name, taskType));
  if (!row) return std::optional<CycleConfigSchema>();
  CycleConfigSchema v;
  v.FromEntity(*row);
  return std::optional<CycleConfigSchema>(std::move(v));
}

// The two names are easily confused: view.PlanName is the name the plan has now and finds the
// stored row, while name is the one it will have. Renaming "a" to "b" comes in as name "b" and
// view.PlanName "a"; with equal names just the settings change.
errors::Result<CycleConfigSchema> Cycle::UpdateCron(const Caller& in, const std::string& name, CycleConfigSchema view) {
  NB_TRY(mayWrite(in));
  if (view.PlanName.empty() || view.TaskType.empty())
    return errors::Err(errors::New400Response(kCodePlanEmpty, "配置名称或类型为空"));
  if (nb::pkg::utils::HasSpecialCharacter(view.PlanName))
    return errors::Err(errors::New400Response(kCodePlanName, "名称存在特殊字符: %s", view.PlanName));
  view.User = logplan::UserInfo{in.UserID, in.RemoteAddr};
  NB_ASSIGN_OR_RETURN(auto stored, d_.CycleModel->GetCron(in.Ctx, in.ProjectID, view.PlanName, view.TaskType));
  if (!stored) return errors::Err(errors::ErrNotFound);

  // The plan as it will be: stored values where the change says nothing.
  CycleConfigSchema next;
  next.FromEntity(*stored);
  // Carried tells which members the change really brought, which the values alone cannot. A change
  // with just "disabled" set to false enables the plan and keeps type, cycle and times as stored,
  // though these are blank in view.
  const auto& carried = view.Carried;
  if (carried.contains("disabled")) next.Disabled = view.Disabled;
  if (carried.contains("type")) next.Type = view.Type;
  if (carried.contains("cycle")) next.Cycle = view.Cycle;
  if (carried.contains("cycle_type")) next.CycleType = view.CycleType;
  if (carried.contains("time_config")) next.TimeConfig = view.TimeConfig;
  if (carried.contains("clean_archive")) next.CleanArchive = view.CleanArchive;
  // The kind was part of the lookup, so this equals the stored one; an update does not turn a
  // clean plan into an archive plan.
  next.TaskType = view.TaskType;
  next.PlanName = name;
  next.User = view.User;
  // A rename must not take a name another plan of the kind holds.
  if (name != view.PlanName) {
    NB_ASSIGN_OR_RETURN(auto taken, d_.CycleModel->GetCron(in.Ctx, in.ProjectID, name, view.TaskType));
    if (taken && taken->ID != stored->ID)
      return errors::Err(errors::New400Response(kCodePlanCreate, "项目 [%s] 已存在名称为 [%s] 的定时任务",
                                                in.ProjectID, name));
  }
  NB_ASSIGN_OR_RETURN(auto job, scheduleCronJob(in.ProjectID, next));

  auto row = next.ToEntity();
  // The id and the creation time come from the stored row, so the plan stays the same record
  // through a rename.
  row.ID = stored->ID;
  row.CreateTime = stored->CreateTime;
  row.LastEdit = json::Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d_.Clock->Now().time_since_epoch()).count());
  if (auto r = d_.CycleModel->UpdateCron(in.Ctx, in.ProjectID, name, row); !r) {
    // Only the new job is taken back. The old one is still in jobs_ and goes on running the plan
    // as it is stored.
    scheduler_->Remove(job.Job);
    return errors::Err(errors::Wrap400Err(r.error(), 120020016));
  }
  // view must still hold the old name here, because replaceJob finds the job to remove by it; view
  // is overwritten further down.
  replaceJob(job, view.TaskType, view.PlanName);
  if (in.RequestType != "service") {
    const char* text = view.TaskType == logplan::kArchive ? "更改日志归档配置" : "更改日志清除配置";
    row.PlanName = name;
    insertLog(in.Ctx, in.ProjectID, in.RemoteAddr, in.UserID, {text, text, text}, RowJSON(row), RowJSON(*stored));
  }
  // The reply is the row as written. Carried described the request and would be wrong for it, so
  // it is cleared.
  view.FromEntity(row);
  view.Carried.clear();
  return view;
}

// The row goes first, so a failed delete leaves the job in place. The blank job then makes
// replaceJob remove the scheduled one.
errors::Result<void> Cycle::DeleteByName(const Caller& in, const std::string& name, const std::string& taskType) {
  NB_TRY(mayWrite(in));
  NB_ASSIGN_OR_RETURN(auto stored, d_.CycleModel->GetCron(in.Ctx, in.ProjectID, name, taskType));
  if (!stored) return errors::Err(errors::ErrNotFound);
  NB_TRY(d_.CycleModel->DeleteCron(in.Ctx, in.ProjectID, stored->ID));
  CronJob none;
  none.ProjectId = in.ProjectID;
  replaceJob(none, taskType, name);
  if (in.RequestType == "service") return {};
  const char* text = taskType == logplan::kArchive ? "删除日志归档配置" : "删除日志清除配置";
  insertLog(in.Ctx, in.ProjectID, in.RemoteAddr, in.UserID, {text, text, text});
  return {};
}

// Deletes rows and leaves the scheduler alone; DeleteCycleConfig removes the jobs by name. A job
// left behind finds no row in shouldExecute and does nothing.
errors::Result<void> Cycle::DeleteMany(const Caller& in, reldb::QueryOption query) {
  NB_TRY(mayWrite(in));
  return d_.CycleModel->DeleteMany(in.Ctx, in.ProjectID, std::move(query));
}

// Cleans or archives once within a time range. There is no mayWrite here: a user who is not an
// admin may run it, but the filter is narrowed to the logs he can see. The text returned is the
// one for the log entry.
errors::Result<std::string> Cycle::ExecOneTime(const Caller& in, logplan::OnetimeConfig once) {
  json::Time start = once.Time.GetStartTime(), end = once.Time.GetEndTime();
  const json::Time zero{};
  if (start == zero && end == zero)
    return errors::Err(errors::New400Response(kCodeOnceNoBounds, "起始时间和终止时间不能同时为空"));
  // a range without an upper bound ends now
  if (end == zero)
    end = json::Time::FromUnixNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d_.Clock->Now().time_since_epoch()).count());
  // The bounds may come in either order. This also covers a start in the future without an end:
  // the end was set to now, and the swap makes now the lower bound.
  if (start.UnixNano() > end.UnixNano()) std::swap(start, end);
  LogTypes types = GetTypes(once.Type);
  SortAndTrimEmpty(types);
  json::Map filter{{"time", json::Value(json::Map{{"$gte", json::Value(start)}, {"$lte", json::Value(end)}})}};
  if (!types.empty()) filter["type"] = TypesFilter(types);

  // The visible logs are looked up first and added as a list of ids, so the time and type
  // conditions stay in force beside them. An empty scope returns an empty text before anything is
  // deleted or moved. A service request gets no exception here.
  if (d_.RootUserName.empty() || in.UserID != d_.RootUserName) {
    NB_ASSIGN_OR_RETURN(bool admin, d_.RoleModel->AdminRoleCheck(in.Ctx, in.ProjectID, in.UserID));
    if (!admin) {
      NB_ASSIGN_OR_RETURN(auto scope, d_.Context->GetFilterIDs(in));
      if (scope.empty()) return std::string();
      json::Map seen{{"$or", json::Value(ScopeMembers(scope))}};
      NB_ASSIGN_OR_RETURN(auto ids, d_.CycleModel->LogIDs(in.Ctx, in.ProjectID, std::move(seen)));
      json::Array list;
      for (auto& id : ids) list.push_back(json::Value(std::move(id)));
      filter["id"] = json::Value(json::Map{{"$in", json::Value(std::move(list))}});
    }
  }
  std::int64_t n = 0, an = 0;
  if (once.TaskType == logplan::kClean) {
    NB_ASSIGN_OR_RETURN(auto counts, d_.CycleModel->CleanOnce(in.Ctx, in.ProjectID, once.CleanArchive, filter));
    std::tie(n, an) = counts;
  } else {
    // The count is known when the task is submitted, so the text below is built while the move may
    // still be running. The second count stays 0 for an archive.
    NB_ASSIGN_OR_RETURN(n, archiveOnce(in.Ctx, in.ProjectID, std::move(filter)));
  }
  auto texts = once.GenerateLog(n, an);
  if (in.RequestType != "service") insertLog(in.Ctx, in.ProjectID, in.RemoteAddr, in.UserID, texts);
  return texts.Diff;
}

// A log the caller may not see and one that does not exist both give a blank record without an
// error, so the reply does not reveal which it was. Callers test the ID.
errors::Result<entitys::LogSchema> Cycle::Get(const Caller& in, const std::string& id) {
  NB_ASSIGN_OR_RETURN(bool visible, d_.LogBll->MaySee(in, id, model::kArchivedLogTable));
  if (!visible) return entitys::LogSchema{};
  NB_ASSIGN_OR_RETURN(auto row, d_.CycleModel->GetArcLog(in.Ctx, in.ProjectID, id));
  entitys::LogSchema out;
  if (row.ID.empty()) return out;
  NB_TRY(out.FromEntity(&row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::LogSchema>>> Cycle::QueryArcLogs(
    const Caller& in, reldb::QueryOption& query) {
  std::vector<entitys::LogSchema> out;
  // Narrow changes the query in place and must come before both ways of reading, or a grouped
  // query would count logs the caller may not see. False means he can see none, so the store is
  // not asked.
  NB_ASSIGN_OR_RETURN(bool any, d_.LogBll->Narrow(in, query, /*keepLogObj=*/true));
  if (!any) return std::make_pair(std::int64_t{0}, std::move(out));
  if (!query.GroupBy.empty()) return d_.CycleModel->QueryGroup(in.Ctx, in.ProjectID, query);
  auto found = d_.CycleModel->QueryArcLogs(in.Ctx, in.ProjectID, query);
  if (!found) return errors::Err(errors::Plain("根据过滤器查询日志数据失败:" + found.error().Error()));
  for (auto& row : found->second) {
    entitys::LogSchema s;
    NB_TRY(s.FromEntity(&row));
    out.push_back(std::move(s));
  }
  return std::make_pair(found->first, std::move(out));
}

// Reads through Get, so a log the caller may not see counts as missing. The live copy is written
// before the archived one is deleted: a failure between the two leaves the log in both places
// instead of in neither.
errors::Result<void> Cycle::RestoreLogByID(const Caller& in, const std::string& id) {
  NB_ASSIGN_OR_RETURN(auto log, Get(in, id));
  if (log.ID.empty()) return errors::Err(errors::Plain(errors::Sprintf("根据ID：[%s] 获取到的归档信息为空", id)));
  if (auto r = d_.LogBll->Create(in, log); !r) {
    logger::WithContext(in.Ctx).Errorf("恢复归档信息错误: %s", r.error().Error());
    return r;
  }
  if (auto r = d_.CycleModel->DeleteArcLogByID(in.Ctx, in.ProjectID, id); !r) {
    logger::WithContext(in.Ctx).Errorf("删除归档信息错误: %s", r.error().Error());
    return errors::Err(r.error());
  }
  return {};
}

errors::Result<void> Cycle::DeleteArcLogByID(const Caller& in, const std::string& id) {
  NB_TRY(mayWrite(in));
  NB_ASSIGN_OR_RETURN(bool gone, d_.CycleModel->DeleteArcLogByID(in.Ctx, in.ProjectID, id));
  if (!gone) return errors::Err(errors::ErrNotFound);
  return {};
}

// Builds the jobs of the stored plans. False means just that the project list could not be read,
// which is what Start tries again; a project or plan that fails is logged and passed over. Without
// any project, "default" is used.
bool Cycle::resumeAll() {
  logger::Infof("启动时恢复所有项目的日志管理任务");
  auto projects = d_.Projects->Projects({});
  if (!projects) {
    logger::Errorf("启动时获取项目列表失败, 60秒后重试: %s", projects.error().Error());
    return false;
  }
  std::vector<std::string> ids;
  for (const auto& p : *projects) ids.push_back(p.ID);
  if (ids.empty()) ids.push_back("default");
  for (const auto& project : ids) {
    auto plans = d_.CycleModel->QueryCron({}, project, {});
    if (!plans) {
      logger::Infof("启动时获取项目 [%s] 定时日志管理任务配置失败: %s", project, plans.error().Error());
      continue;
    }
    for (const auto& row : plans->second) {
      CycleConfigSchema view;
      view.FromEntity(row);
      auto job = scheduleCronJob(project, view);
      if (!job) {
        logger::Infof("启动时恢复项目 [%s] 定时日志管理任务失败: %s", project, job.error().Error());
        continue;
      }
      // The plan's own name is passed as the previous one, so a second pass replaces a job instead
      // of adding another beside it.
      replaceJob(*job, view.TaskType, view.PlanName);
      logger::Debugf("启动时恢复项目 [%s] 定时日志管理任务成功", project);
    }
  }
  return true;
}

// Works once, and not after Stop. The lock is released before the plans are resumed, because
// replaceJob takes mu_ itself.
void Cycle::Start() {
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  scheduler_->Start();
  if (resumeAll()) return;
  std::weak_ptr<Cycle> weak = weak_from_this();
  // The retry removes itself after the first success. It finds its own id in retry_, which is set
  // below once AddFunc has returned it.
  auto retry = scheduler_->AddFunc(kResumeRetry, [weak] {
    auto self = weak.lock();
    if (!self || !self->resumeAll()) return;
    std::lock_guard lk(self->mu_);
    self->scheduler_->Remove(self->retry_);
    self->retry_ = 0;
  });
  if (!retry) return logger::Errorf("启动时恢复日志管理任务的重试未能设置: %s", retry.error().Error());
  std::lock_guard lk(mu_);
  retry_ = *retry;
}

// A second call returns at once, so the destructor may follow an explicit Stop. The flag is raised
// before the jobs are removed, so a run that is just beginning turns back and archive tasks end at
// their next page.
void Cycle::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_->store(true);
    for (auto& [project, entry] : jobs_)
      for (auto& [key, job] : entry)
        if (job.Job != 0) scheduler_->Remove(job.Job);
    jobs_.clear();
    if (retry_ != 0) scheduler_->Remove(retry_);
    retry_ = 0;
  }
  // The wait is outside the lock, because a job still running may need mu_ to finish, as the retry
  // does.
  if (auto r = scheduler_->Stop(cron::kStopWait); !r) logger::Errorf("日志管理定时任务停止错误: %s", r.error().Error());
}

std::vector<CronJobStatus> Cycle::OneJobStatus(const std::string& project) {
  std::lock_guard lk(mu_);
  std::vector<CronJobStatus> out;
  auto it = jobs_.find(project);
  if (it == jobs_.end()) return out;
  for (const auto& [key, job] : it->second) {
    auto s = scheduler_->StatusOf(job.Job);
    out.push_back({project, job.Config, s.Last, s.Next, s.Runs});
  }
  return out;
}

// The project names are copied first, since OneJobStatus takes mu_ itself. A project without jobs
// by the time it is asked adds no rows.
std::vector<CronJobStatus> Cycle::AllJobStatus() {
  std::vector<std::string> projects;
  {
    std::lock_guard lk(mu_);
    for (const auto& [project, _] : jobs_) projects.push_back(project);
  }
  std::vector<CronJobStatus> out;
  for (const auto& p : projects)
    for (auto& s : OneJobStatus(p)) out.push_back(std::move(s));
  return out;
}

// Gives the config the scheduled job was built with, not the stored row. A plan that exists but
// has no job here is an error.
errors::Result<CycleConfigSchema> Cycle::ConfigFromCache(const std::string& project, const std::string& taskType,
                                                         const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(project);
  if (it == jobs_.end()) return errors::Err(errors::Plain(errors::Sprintf("项目 [%s] 没有定时清除任务", project)));
  auto job = it->second.find({taskType, name});
  if (job == it->second.end() || job->second.Job == 0)
    return errors::Err(errors::Plain(errors::Sprintf("项目 [%s] 没有定时清除任务 [%s]", project, name)));
  return job->second.Config;
}

// Removes just the scheduled jobs; rows and permissions are not looked at. A name without a job is
// passed over.
void Cycle::DeleteCycleConfig(const std::string& project, const std::string& taskType,
                              const std::vector<std::string>& names) {
  for (const auto& name : names) {
    CronJob none;
    none.ProjectId = project;
    replaceJob(none, taskType, name);
  }
}

}  // namespace nb::internal::app::bll
