// The daily archive and clean passes over all projects.
#include "internal/app/bll/b_stats.h"

#include <condition_variable>
#include <mutex>

#include "internal/app/executor/executor.h"
#include "internal/app/model/model/m_runs.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "service/cron/cron.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

errors::Result<std::shared_ptr<Stats>> Stats::New(Deps d) {
  NB_TRY(module::Check(
      "bll::Stats", {module::Required("Cron", d.Cron), module::Required("Runs", d.Runs),
                     module::Required("TableDataArchiveBll", d.TableDataArchiveBll),
                     module::Required("TableDataCleanBll", d.TableDataCleanBll),
                     module::Required("Projects", d.Projects), module::Required("Clock", d.Clock)}));
  return std::shared_ptr<Stats>(new Stats(std::move(d)));
}

json::Map Stats::RetentionFilter(std::int64_t interval, const std::string& table, const json::Value& query) const {
  json::Map f;
  const json::Time now = service::util::timex::Now(*d_.Clock);
  f["createTime_default"] =
      json::Value::Object({{"$lt", json::Value(service::util::timex::GetUnixToOldTimeDay(interval, now))}});
  f["table"] = json::Value(table);
  if (const json::Map* q = query.if_map())
    for (const auto& [k, v] : *q) f[k] = v;
  return f;
}

namespace {

// Runs pass(project) for every project, on the background executor when
// there is one, and waits for all of them.
void EachProject(const std::vector<entitys::ProjectSchema>& projects, executor::Executor* background,
                 const std::function<void(const std::string&)>& pass) {
  struct Wait {
    std::mutex mu;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto wait = std::make_shared<Wait>();
  for (const auto& p : projects) {
    std::string id = p.ID;
    if (background) {
      {
        std::lock_guard<std::mutex> hold(wait->mu);
        ++wait->left;
      }
      auto queued = background->Submit([wait, pass, id] {
        pass(id);
        std::lock_guard<std::mutex> hold(wait->mu);
        if (--wait->left == 0) wait->done.notify_all();
      });
      if (queued) continue;
      std::lock_guard<std::mutex> hold(wait->mu);
      --wait->left;
    }
    pass(id);  // no executor, or it refused the task (stopping)
  }
  std::unique_lock<std::mutex> hold(wait->mu);
  wait->done.wait(hold, [&] { return wait->left == 0; });
}

// The hold of a project's pass of job for its runs; nothing (logged) when
// another core runs it now.
std::shared_ptr<void> HoldPass(const model::Runs& runs, const std::string& project, const char* job) {
  auto hold = runs.Take(project, job);
  if (!hold) {
    logger::Infof("项目 [%s] 的定时%s任务正由另一实例执行, 本次跳过", project, job);
    return nullptr;
  }
  return std::make_shared<model::Runs::Hold>(std::move(*hold));
}

Caller RootOf(const std::string& project, const std::string& root) {
  Caller c;
  c.ProjectID = project;
  c.UserID = root;
  c.RequestType = "service";
  return c;
}

}  // namespace

errors::Result<void> Stats::ArchiveTask() {
  logger::Context ctx;
  auto projects = d_.Projects->Projects(ctx);
  if (!projects) {
    logger::WithContext(ctx).Errorf("查询项目错误,%s", projects.error().Error());
    return {};
  }
  QueryOption settings;
  settings.Project = json::Map{};
  for (const char* k : {"id", "name", "interval", "disable", "query", "table", "settings"})
    settings.Project[k] = json::Value(std::int64_t{1});
  auto self = *this;
  EachProject(*projects, d_.Background.get(), [self, settings](const std::string& project) {
    auto hold = HoldPass(*self.d_.Runs, project, "archive");
    if (!hold) return;
    Caller root = RootOf(project, self.d_.RootUserName);
    auto log = logger::WithContext(root.Ctx);
    auto list = self.d_.TableDataArchiveBll->QueryArchiveTableDataSetting(root, settings);
    if (!list) return log.Errorf("调用查询归档配置接口失败:%s", list.error().Error());
    for (const auto& s : list->second) {
      if ((s.Disable && *s.Disable) || !s.Interval) continue;
      QueryOption q;
      q.Filter = self.RetentionFilter(*s.Interval, s.Table, s.Query);
      if (auto r = self.d_.TableDataArchiveBll->InstantTableDataArchive(root, "", self.d_.RootUserName, std::move(q),
                                                                        hold);
          !r)
        return log.Errorf("调用归档接口失败:%s", r.error().Error());
    }
  });
  return {};
}

errors::Result<void> Stats::DeleteTableData() {
  logger::Context ctx;
  auto projects = d_.Projects->Projects(ctx);
  if (!projects) {
    logger::WithContext(ctx).Errorf("查询项目错误,%s", projects.error().Error());
    return {};
  }
  QueryOption settings;
  for (const char* k : {"id", "name", "interval", "disable", "hasArchive", "query", "table", "settings"})
    settings.Project[k] = json::Value(std::int64_t{1});
  auto self = *this;
  EachProject(*projects, d_.Background.get(), [self, settings](const std::string& project) {
    auto hold = HoldPass(*self.d_.Runs, project, "clean");
    if (!hold) return;
    Caller root = RootOf(project, self.d_.RootUserName);
    auto log = logger::WithContext(root.Ctx);
    auto list = self.d_.TableDataCleanBll->QueryDeleteSetting(root, settings);
    if (!list) return log.Errorf("%s", list.error().Error());
    for (const auto& s : list->second) {
      if ((s.Disable && *s.Disable) || !s.Interval) continue;
      QueryOption q;
      q.Filter = self.RetentionFilter(*s.Interval, s.Table, s.Query);
      if (s.HasArchive) q.Filter["hasArchive"] = json::Value(*s.HasArchive);
      if (auto r = self.d_.TableDataCleanBll->InstantTableDataClean(root, "", self.d_.RootUserName, std::move(q), hold);
          !r)
        return log.Errorf("%s", r.error().Error());
    }
  });
  return {};
}

// The job holds a copy without the scheduler (which holds the job).
errors::Result<void> Stats::ArchiveTableData(const std::string& spec) {
  auto self = std::make_shared<Stats>(*this);
  self->d_.Cron = nullptr;
  auto id = d_.Cron->AddFunc(spec, [self] {
    if (auto r = self->ArchiveTask(); !r) logger::Errorf("每日归档任务失败: %s", r.error().Error());
  });
  NB_TRY(id);
  return {};
}

errors::Result<void> Stats::DeleteTableDataTask(const std::string& spec) {
  auto self = std::make_shared<Stats>(*this);
  self->d_.Cron = nullptr;
  auto id = d_.Cron->AddFunc(spec, [self] {
    if (auto r = self->DeleteTableData(); !r) logger::Errorf("每日清理任务失败: %s", r.error().Error());
  });
  NB_TRY(id);
  return {};
}

}  // namespace nb::internal::app::bll
