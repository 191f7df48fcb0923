// The export of a whole project into a backup folder: module files under
// "mongo" and copies of the project's file trees, one run per process at a
// time, on the backup's own executor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "internal/app/bll/backup/b_backup.h"

#include "apiclient/client/client.h"
#include "internal/app/bll/backup/detail/b_backup_copy.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/executor/executor.h"
#include "json/text.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"
#include "pkg/ziparc/ziparc.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;

namespace {

// The labels of the module files in log lines.
const std::map<std::string, std::string>& Labels() {
  // Built on the first call and kept for the life of the process, so the reference handed out
  // stays valid.
  static const std::map<std::string, std::string> kLabels{
      {"dashboard", "画面"},       {"catalog", "目录"},         {"component", "组件"},
      {"cron", "日志清除"},        {"data_record", "数据分析记录"}, {"dept", "部门"},
      {"message", "站内信"},       {"oauth_app", "Oauth应用"},  {"resource_type", "资源类型"},
      {"role", "角色"},            {"script_setting", "自定义脚本"}, {"setting", "系统配置"},
      {"site", "站点"},            {"style", "风格"},           {"system_variable", "系统变量"},
      {"table", "工作表配置"},     {"theme", "主题"},           {"table_record", "资产配置"},
      {"user", "用户"},            {"data_group", "数据接口分组"}, {"data_interface", "数据接口"},
      {"rule", "报警规则"},        {"report", "报表"},          {"flow", "流程"},
      {"flow_task", "流程任务"}};
  return kLabels;
}
// A name without a label comes back unchanged: "role" gives "角色", while "table_data", which has no
// entry, stays "table_data".
std::string Label(const std::string& name) {
  auto it = Labels().find(name);
  return it == Labels().end() ? name : it->second;
}

// Writes one file of the backup, owner-only, never through a link.
errors::Result<void> WritePrivate(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW guards the last path element only, and a link there makes the open fail. The mode
  // 0600 counts when the file is created; a file already there is cut to zero length and keeps its
  // own bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Err(errors::New(std::strerror(errno)));
  if (auto w = nb::pkg::filex::WriteAll(fd, bytes); !w) {
    ::close(fd);
    return w;
  }
  // A delayed write error may show up only at close, so a failed close counts as a failed write.
  if (::close(fd) != 0) return errors::Err(errors::New(std::strerror(errno)));
  return {};
}

// Missing parents are created too, but only dir itself gets mode 0700. A directory that is already
// there is no error and has its bits set again.
errors::Result<void> MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Err(errors::New(ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) return errors::Err(errors::New(std::strerror(errno)));
  return {};
}

errors::Result<std::string> JSONText(const json::Array& items) { return json::Marshal(json::Value::List(items)); }

}  // namespace

// The reads run as the admitted caller (root or an administrator), whom no
// per-user narrowing concerns, so the request token is not handed on.
errors::Result<std::string> Backup::Export(const Caller& c, const std::string& /*token*/,
                                           const entitys::ExportPara& para, std::shared_ptr<void> hold) {
  // The refusals that need no state come before the gate is taken, so these early returns have
  // nothing to release.
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  NB_TRY(configured());
  if (!d_.Source || !d_.Runner) return errors::Err(errors::New("备份导出未启用"));
  const std::string id = json::ObjectID::New().Hex();
  if (!gate_->TryTake(id)) return errors::Err(errors::New(kBackupBusy));
  Caller run = c;
  // The request's deadline must not end a run that outlives the request. The job sets its own as
  // it starts, so a wait between Submit and the start uses up none of kBackupRunLimit.
  run.Deadline.reset();
  auto self = shared_from_this();
  // The job may run after this call has returned, so it captures no references: self keeps the
  // Backup alive, para is a copy, and hold stays owned by the job until the job is destroyed.
  auto submitted = d_.Runner->Submit([self, run, id, para, hold = std::move(hold)]() mutable {
    run.Deadline = Caller::Clock::now() + kBackupRunLimit;
    auto r = self->exportRun(run, id, para);
    std::string diff;
    if (!r) {
      logger::WithContext(run.Ctx).Errorf("项目[%s]备份失败:%s", run.ProjectID, r.error().Error());
      diff = errors::Sprintf("[%s]备份失败，%s", para.Name, r.error().Error());
    } else {
      diff = errors::Sprintf("[%s]备份成功！", para.Name);
    }
    entitys::LogSchema log;
    log.RemoteAddr = run.RemoteAddr;
    log.Type = log.Message = "备份数据";
    log.User = std::make_shared<entitys::UserSchema>();
    log.User->ID = run.UserID;
    log.Diff = diff;
    if (auto w = self->d_.Logs->Store(run.Ctx, run.ProjectID, log); !w)
      logger::WithContext(run.Ctx).Errorf("项目[%s]存储备份日志失败:%s", run.ProjectID, w.error().Error());
    else
      logger::WithContext(run.Ctx).Infof("项目[%s]存储备份日志成功", run.ProjectID);
  });
  // A job that was not accepted never reaches the Held of exportRun, so the gate has to be given
  // back here.
  if (!submitted) {
    gate_->Release(id);
    return errors::Err(submitted.error());
  }
  // Success means only that the job was accepted. The run saves its record under this same id, and
  // how it ended is read from there.
  return id;
}

// Ends a run as failed and returns an error on both paths: the given text, or that text wrapped in
// the update's own failure. The caller's record is changed in place. An empty removeFolder leaves
// the disk alone.
errors::Result<void> Backup::failRun(const Caller& c, entitys::Backup& record, const std::string& text,
                                     const std::string& removeFolder) {
  if (!removeFolder.empty()) {
    std::error_code ec;
    fs::remove_all(removeFolder, ec);  // the outcome does not change the failure
  }
  record.Log = text;
  record.Status = "fail";
  // Released before the final status is stored, so whoever reads "fail" from the record finds the
  // gate already free for the next run.
  gate_->Release(record.ID);
  if (auto r = d_.BackupModel->UpdateByID(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("更新[%s]日志到数据库错误: %s", text, r.error().Error()));
  return errors::Err(errors::New(text));
}

// Saves a "running" row, fills the folder, then stores the outcome in the same row. After the
// save, a failure goes through failRun so that the row does not stay "running"; the final update
// has its own handling, as it cannot report through the row it failed to write.
errors::Result<void> Backup::exportRun(const Caller& c, const std::string& id, const entitys::ExportPara& para) {
  // Declared before anything can fail, because the returns ahead of the first failRun call no
  // Release themselves.
  BackupGate::Held held(*gate_, id);

  entitys::Backup record;
  record.ID = id;
  record.ProjectId = c.ProjectID;
  record.Type = "export";
  record.Name = para.Name;
  record.Status = "running";
  if (para.Item) {
    auto item = json::Marshal(*para.Item);
    if (!item) return errors::Err(errors::Errorf("序列化备份配置项错误: %s", item.error().Error()));
    record.Item = *item;
  } else {
    // Keeps the stored item valid JSON. The row is saved before the missing item is refused, so
    // the refusal appears among the backups as a failed one.
    record.Item = "null";
  }
  if (auto r = d_.BackupModel->Save(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("存导出日志到数据库错误: %s", r.error().Error()));
  if (!para.Item) return failRun(c, record, "备份项目不能为空！", "");

  const std::string folder = nb::pkg::filex::Join({d_.BackupDir, c.ProjectID, id});
  logger::WithContext(c.Ctx).Infof("backupPath: %s", folder);
  if (auto r = MakePrivateDir(folder); !r)
    return failRun(c, record, errors::Sprintf("创建备份目录错误: %s", r.error().Error()), "");

  // Modules and file trees fail differently: a module that cannot be exported is added to missing
  // and the run goes on, while a tree that cannot be copied ends the run and removes the folder.
  std::vector<std::string> missing;
  const entitys::Item& item = *para.Item;
  if (item.Mongodb) moduleFiles(c, folder, record, missing);
  // moduleFiles returns nothing, even when it breaks off early, so the stop has to be asked for
  // again here; otherwise a half-filled "mongo" would be taken for a finished one.
  if (stopped(c)) return failRun(c, record, kBackupStopped, folder);
  if (item.FileServer) {
    const std::string files = nb::pkg::filex::Join({d_.FileServer, c.ProjectID});
    // A project that has no files yet gets an empty source directory, so its absence alone does
    // not fail the backup.
    if (!nb::pkg::filex::IsDir(files))
      if (auto r = nb::pkg::filex::MakeDir(files); !r)
        return failRun(c, record, errors::Sprintf("原fileServer目录不存在，手动创建错误: %s", r.error().Error()),
                       folder);
    if (auto r = Dir(files, nb::pkg::filex::Join({folder, "fileServer"}), CopyMode::Private); !r)
      return failRun(c, record, errors::Sprintf("复制FileServer数据到备份目录错误: %s", r.error().Error()), folder);
    if (stopped(c)) return failRun(c, record, kBackupStopped, folder);
    // The media library lies beside the project's file folder, not inside it, hence the second
    // copy. The backup drops the project element from the path; importRun adds the importing
    // project's id when it copies the tree back.
    const std::string media = nb::pkg::filex::Join({d_.FileServer, d_.MediaLibraryPath, c.ProjectID});
    if (!nb::pkg::filex::IsDir(media))
      if (auto r = nb::pkg::filex::MakeDir(media); !r)
        return failRun(c, record, errors::Sprintf("原mediaLibrary目录不存在，手动创建错误: %s", r.error().Error()),
                       folder);
    if (auto r = Dir(media, nb::pkg::filex::Join({folder, d_.MediaLibraryPath}), CopyMode::Private); !r)
      return failRun(c, record, errors::Sprintf("复制mediaLibrary数据到备份目录错误: %s", r.error().Error()),
                     folder);
  }
  if (stopped(c)) return failRun(c, record, kBackupStopped, folder);
  if (item.Html)
    if (auto r = Dir(d_.Html, nb::pkg::filex::Join({folder, "html"}), CopyMode::Private); !r)
      return failRun(c, record, errors::Sprintf("复制HTML数据到备份目录错误: %s", r.error().Error()), folder);

  // A module that could not be read is named, never passed off as empty.
  record.Log = kBackupDone;
  // The names follow the done text, parted by "; ". With "rule" and "flow" missing, the list reads
  // 报警规则(rule.json): reason; 流程(flow.json): reason. The status is still "succeed".
  if (!missing.empty()) {
    record.Log += "未导出的模块: ";
    for (std::size_t i = 0; i < missing.size(); ++i) record.Log += (i ? "; " : "") + missing[i];
  }
  record.Status = "succeed";
  record.Path = folder;
  gate_->Release(record.ID);
  // The path is known only to this update. If it fails, the stored row does not lead to the
  // folder, so the folder is removed rather than left behind.
  if (auto r = d_.BackupModel->UpdateByID(c.Ctx, c.ProjectID, record); !r) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return errors::Err(errors::Errorf("更新[%s]日志到数据库错误: %s", kBackupDone, r.error().Error()));
  }
  return {};
}

// Writes one JSON file per module and one per work table, and carries on past failures, which end
// up in missing. A stop makes it return between two steps; the files written so far are left for
// exportRun to remove.
void Backup::moduleFiles(const Caller& c, const std::string& folder, entitys::Backup& record,
                         std::vector<std::string>& missing) {
  const std::string mongo = nb::pkg::filex::Join({folder, "mongo"});
  auto log = logger::WithContext(c.Ctx);
  // Not fatal here: without the directory each later WritePrivate fails and names its own module
  // in missing.
  if (auto r = MakePrivateDir(mongo); !r) log.Errorf("项目[%s]创建备份目录[%s]失败:%s", c.ProjectID, mongo, r.error().Error());
  auto miss = [&](const std::string& name, const std::string& why) {
    missing.push_back(errors::Sprintf("%s(%s.json): %s", Label(name), name, why));
  };
  // Takes the query's result whole, error included, so one call ends in either a file or an entry
  // in missing. An empty list is written as well, because ReadModuleFile treats an absent file as
  // a failure of the restore.
  auto write = [&](const std::string& name, const errors::Result<json::Array>& items) {
    if (!items) {
      log.Errorf("项目[%s]查询%s数据失败:%s", c.ProjectID, Label(name), items.error().Error());
      return miss(name, items.error().Error());
    }
    log.Debugf("查询到的%s数据总数:%d", Label(name), items->size());
    auto text = JSONText(*items);
    if (!text) {
      log.Errorf("项目[%s]序列化%s数据失败:%s", c.ProjectID, Label(name), text.error().Error());
      return miss(name, text.error().Error());
    }
    if (auto r = WritePrivate(nb::pkg::filex::Join({mongo, name + ".json"}), *text); !r) {
      log.Errorf("项目[%s]保存%s数据失败:%s", c.ProjectID, Label(name), r.error().Error());
      miss(name, r.error().Error());
    }
  };
  auto stored = [&](const std::string& name) { write(name, d_.Source->Module(c.Ctx, c.ProjectID, name)); };

  for (const char* name : {"dashboard", "catalog", "component", "cron", "data_record", "dept", "message",
                           "oauth_app", "resource_type", "role", "script_setting"}) {
    if (stopped(c)) return;
    stored(name);
  }
  // The setting goes in its reply form: its secrets masked.
  if (d_.SettingBll) {
    auto s = d_.SettingBll->Query(c, {});
    if (!s) {
      write("setting", errors::Err(s.error()));
    } else if (s->first == 0 && s->second.ID.empty()) {
      // Zero together with an empty ID means that there is no record, which is not a failure: the
      // file holds an empty array and the module is not named as missing.
      write("setting", json::Array{});  // a project without its setting record yet
    } else {
      auto v = json::ToValue(s->second);
      if (!v)
        write("setting", errors::Err(v.error()));
      else
        write("setting", json::Array{std::move(*v)});
    }
  } else {
    miss("setting", "系统配置未启用");
  }
  for (const char* name : {"site", "style", "system_variable"}) {
    if (stopped(c)) return;
    stored(name);
  }

  // Work tables: the definitions, their lists on the record, their asset
  // records and one row file each.
  auto defs = d_.Source->Definitions(c.Ctx, c.ProjectID);
  if (!defs) {
    write("table", errors::Err(defs.error()));
  } else {
    json::Array all;
    std::vector<std::string> ids, titles;
    for (const auto& def : *defs) {
      auto v = json::ToValue(def);
      if (!v) {
        log.Errorf("项目[%s]根据tableId[%s]获取%s数据失败:%s", c.ProjectID, def.ID, Label("table"), v.error().Error());
      } else {
        all.push_back(std::move(*v));
      }
      ids.push_back(def.ID);
      titles.push_back(def.Title);
    }
    // write returns nothing, so a grown missing list is the sign that table.json failed. If it
    // held 2 entries before and 3 after, the ids and titles are not put on the record.
    const std::size_t before = missing.size();
    write("table", all);
    if (missing.size() == before && !ids.empty()) {
      record.Log = "保存tableIds和tableTitles";
      auto idText = json::Marshal(ids);
      auto titleText = json::Marshal(titles);
      if (idText) record.TableIds = *idText;
      if (titleText) record.TableTitles = *titleText;
      // An interim save while the status is still "running". A failure is only logged, since
      // exportRun sends the same record again at the end, with the ids and titles in it and the
      // Log text replaced.
      if (auto r = d_.BackupModel->UpdateByID(c.Ctx, c.ProjectID, record); !r)
        log.Errorf("更新[%s]日志到数据库错误: %s", "保存tableIds和tableTitles", r.error().Error());
    }
  }
  if (stopped(c)) return;
  stored("theme");
  if (defs) {
    json::Array records;
    bool ok = true;
    for (const auto& def : *defs) {
      auto r = d_.Source->Records(c.Ctx, c.ProjectID, def);
      if (!r) {
        // The asset records of all tables share one file. The first table that fails names the
        // module once, and ok then keeps a partial list from being written as if it were complete.
        write("table_record", errors::Err(r.error()));
        ok = false;
        break;
      }
      for (auto& x : *r) records.push_back(std::move(x));
    }
    if (ok) write("table_record", records);
    for (const auto& def : *defs) {
      if (stopped(c)) return;
      // A row file named like a module file would take that file's place.
      if (std::any_of(entitys::BackupModuleFiles().begin(), entitys::BackupModuleFiles().end(),
                      [&](const std::string& n) { return text::EqualFold(n, def.ID); })) {
        // Skipping only this table keeps the module's file intact, and the entry in missing tells
        // which table's rows are absent.
        missing.push_back(errors::Sprintf("%s[%s]: 与模块文件同名", Label("table_data"), def.ID));
        continue;
      }
      auto rows = d_.Source->Rows(c.Ctx, c.ProjectID, def);
      if (!rows) {
        log.Errorf("项目[%s]查询%s数据[%s]失败:%s", c.ProjectID, "工作表记录", def.ID, rows.error().Error());
        missing.push_back(errors::Sprintf("工作表记录[%s]: %s", def.ID, rows.error().Error()));
        continue;
      }
      auto text = JSONText(*rows);
      if (!text) {
        missing.push_back(errors::Sprintf("工作表记录[%s]: %s", def.ID, text.error().Error()));
        continue;
      }
      // The bare table id is the file name that the restore builds again from the ids in
      // table.json, so both sides have to change together.
      if (auto r = WritePrivate(nb::pkg::filex::Join({mongo, def.ID + ".json"}), *text); !r) {
        log.Errorf("项目[%s]保存%s数据失败:%s", c.ProjectID, "工作表记录", r.error().Error());
        missing.push_back(errors::Sprintf("工作表记录[%s]: %s", def.ID, r.error().Error()));
      }
    }
  }
  if (stopped(c)) return;
  stored("user");
  // The peers' records, page by page in id order; a peer that does not
  // answer writes no file and is named.
  using C = apiclient::Client;
  using Query = errors::Result<apiclient::Reply> (C::*)(const C::Ctx&, C::V, C::S);
  // Each name is also the file's stem. The restore puts data_group and data_interface under the
  // one rule "data_interface", and flow and flow_task under "flow", so either pair is needed as a
  // whole.
  const std::pair<const char*, Query> peers[] = {{"data_group", &C::QueryDataGroup},
                                                 {"data_interface", &C::QueryDataInterface},
                                                 {"rule", &C::QueryRule},
                                                 {"report", &C::QueryReport},
                                                 {"flow", &C::QueryFlow},
                                                 {"flow_task", &C::QueryFlowTask}};
  for (const auto& [name, query] : peers) {
    if (stopped(c)) return;
    if (!d_.Peers) {
      miss(name, "获取客户端错误,未连接对端服务");
      continue;
    }
    auto all = [&, query = query]() -> errors::Result<json::Array> {
      json::Array out;
      // A page shorter than the limit is the last. With pages of 100, 250 records take skips 0,
      // 100 and 200, and the 50 of the third end the loop; exactly 200 need a third, empty page.
      // The fixed sort by id keeps records from moving between pages.
      for (std::int64_t skip = 0;; skip += model::kBackupPage) {
        const std::string option = errors::Sprintf(R"({"limit":%d,"skip":%d,"sort":{"id":1}})", model::kBackupPage, skip);
        // A failure on a later page drops the pages already read, so the module is named as
        // missing instead of being written in part.
        NB_ASSIGN_OR_RETURN(auto reply, ((*d_.Peers).*query)(c.Ctx, c.ProjectID, option));
        auto page = json::Parse(reply.result.empty() ? "[]" : reply.result);
        NB_TRY(page);
        const json::Array* list = page->if_list();
        if (!list) return errors::Err(errors::New("查询结果不是数组"));
        for (const auto& e : *list) out.push_back(e);
        if (static_cast<std::int64_t>(list->size()) < model::kBackupPage) return out;
      }
    };
    write(name, all());
  }
}

}  // namespace nb::internal::app::bll

namespace nb::internal::app::bll {

namespace {

// One path element of a client: no separator, not "." or "..".
bool PlainName(const std::string& s) {
  // These names become path elements. The NUL test is needed because a std::string can hold one
  // while c_str() ends there for the system call: "a", NUL, "b" would pass as one name and open
  // "a".
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

errors::Result<void> AddFile(nb::pkg::ziparc::Writer& w, const std::string& path, const std::string& name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Err(errors::Errorf("open %s: %s", name, std::strerror(errno)));
  auto r = w.Begin(name);
  std::string buf(1 << 16, '\0');
  // r carries the first error, whether from Begin, read or Write, past the close below, so the
  // descriptor is not leaked. The file goes through in pieces of at most 64 KiB and is never held
  // whole.
  while (r) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = errors::Err(errors::Errorf("read %s: %s", name, std::strerror(errno)));
      break;
    }
    r = w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // Only logged: the descriptor was open for reading, so a failed close takes nothing from the
  // archive.
  if (::close(fd) != 0) logger::Errorf("f.Close()错误:%s", std::strerror(errno));
  NB_TRY(r);
  return w.End();
}

// Depth first, names in byte order; links and special files are left out.
errors::Result<void> AddTree(nb::pkg::ziparc::Writer& w, const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // increment(ec) is used because the plain ++ would throw. An error also ends the loop, so ec is
  // looked at before the names are used.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return errors::Err(errors::Errorf("read %s: %s", dir, ec.message()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // The prefix grows with the depth: the top call has "" and yields "mongo", the next level
    // yields "mongo/role.json". Only files get entries, so an empty directory leaves none.
    const std::string path = dir + "/" + n, name = prefix.empty() ? n : prefix + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errors::Err(errors::Errorf("stat %s: %s", name, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      NB_TRY(AddTree(w, path, name));
    } else if (S_ISREG(st.st_mode)) {
      NB_TRY(AddFile(w, path, name));
    }
  }
  return {};
}

}  // namespace

// Rights, ids, row and folder are checked here, before a byte is sent. WriteDownload repeats none
// of this and relies on a Download made by this method.
errors::Result<Backup::Download> Backup::PrepareDownload(const Caller& c, const std::string& id) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  NB_TRY(configured());
  if (!PlainName(c.ProjectID) || !PlainName(id)) return errors::Err(errors::Errorf("备份ID[%s]不合法", id));
  auto found = d_.BackupModel->Find(c.Ctx, c.ProjectID, id);
  if (!found) return errors::Err(errors::Errorf("查询导出日志错误: %s", found.error().Error()));
  // A row that is not found is no error at this point; an empty record stands in, and the folder
  // check below decides whether there is something to download.
  const entitys::Backup row = found->value_or(entitys::Backup{});
  auto text = json::Marshal(row);
  if (!text) return errors::Err(errors::Errorf("序列化导出日志错误: %s", text.error().Error()));
  Download d{*text, nb::pkg::filex::Join({ProjectFolder(c.ProjectID), id})};
  struct stat st {};
  // the folder itself, never a link to one; a backup without one is not
  // there (the gRPC stream answers NOT_FOUND)
  if (::lstat(d.Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return errors::Err(errors::New400Response(errors::kCodeNotFound, "备份文件夹[%s]不存在", id));
  return d;
}

// Streams the archive with log.json first, then the folder's tree. Upload takes the same layout
// and reads the backup's record from log.json.
errors::Result<void> Backup::WriteDownload(const Download& d, const std::string& password,
                                           const std::function<errors::Result<void>(std::string_view)>& sink) {
  // Pieces of about 64 KiB go to the sink, not one per header.
  std::string buffer;
  auto flush = [&]() -> errors::Result<void> {
    if (buffer.empty()) return {};
    auto r = sink(buffer);
    buffer.clear();
    return r;
  };
  nb::pkg::ziparc::Writer w(
      [&](std::string_view b) -> errors::Result<void> {
        buffer.append(b);
        // The limit is a threshold, not a maximum: 60000 bytes waiting plus 10000 new ones leave
        // as one piece of 70000. A sink error returns through the writer and ends the download.
        if (buffer.size() >= (1 << 16)) return flush();
        return {};
      },
      password, nb::pkg::ziparc::Writer::Stamp::Bare);
  if (auto r = w.Add("log.json", d.LogJSON); !r) return errors::Err(errors::Errorf("加密导出日志错误: %s", r.error().Error()));
  NB_TRY(AddTree(w, d.Folder, ""));
  // Close writes the archive's closing directory through the same buffer, so the last flush has to
  // follow it or the end of the file would be lost.
  NB_TRY(w.Close());
  return flush();
}

}  // namespace nb::internal::app::bll

namespace nb::internal::app::bll {

namespace {

// Owner-only bits on everything below top (links are never followed).
errors::Result<void> MakePrivate(const std::string& top) {
  std::error_code ec;
  if (::chmod(top.c_str(), 0700) != 0) return errors::Err(errors::New(std::strerror(errno)));
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    // fs::permissions follows links, so without this skip the bits of a link's target, possibly
    // outside the tree, would change.
    if (fs::is_symlink(st)) continue;
    // Directories become 0700 and files 0600, which also drops execute bits from files. A
    // directory is changed before increment steps into it, so one unpacked without read permission
    // can still be walked.
    fs::permissions(it->path(), fs::is_directory(st) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                    ec);
    if (ec) break;
  }
  if (ec) return errors::Err(errors::New(ec.message()));
  return {};
}

}  // namespace

errors::Result<std::string> Backup::ProjectFolderMade(const std::string& project) const {
  NB_TRY(configured());
  if (!PlainName(project)) return errors::Err(errors::Errorf("项目ID[%s]不合法", project));
  const std::string dir = ProjectFolder(project);
  NB_TRY(MakePrivateDir(dir));
  return dir;
}

// Unpacks into a temporary folder, checks the record and the id, saves the row and only then
// renames the folder to its final name. A return before the rename leaves no folder under the
// backup's id.
errors::Result<void> Backup::Upload(const Caller& c, const std::string& path, std::uint64_t start,
                                    std::uint64_t length, const std::string& password) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  NB_ASSIGN_OR_RETURN(const std::string root, ProjectFolderMade(c.ProjectID));
  // Placed in the project's own folder so that the rename stays within one directory; the fresh id
  // keeps two uploads apart.
  const std::string temp = nb::pkg::filex::Join({root, ".upload-" + json::ObjectID::New().Hex()});
  if (auto r = MakePrivateDir(temp); !r) return errors::Err(errors::Errorf("创建备份目录错误, %s", r.error().Error()));
  // Whatever happens, the unpacked folder does not stay under its
  // temporary name.
  struct Remove {
    std::string dir;
    // After a successful rename the temporary path is gone and remove_all finds nothing to do. The
    // error_code overload keeps the destructor from throwing.
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{temp};

  nb::pkg::ziparc::UnpackRules rules;
  rules.limits = d_.Limits;
  rules.hold = "log.json";
  auto unpacked = nb::pkg::ziparc::UnpackWith(path, temp, password, rules, start, length);
  if (!unpacked) return errors::Err(errors::Errorf("存储压缩包文件到磁盘错误, %s", unpacked.error().Error()));
  if (!unpacked->held) return errors::Err(errors::New("读取log.json文件错误, log.json不存在"));
  entitys::Backup record;
  if (auto r = json::Unmarshal(*unpacked->held, record); !r)
    return errors::Err(errors::Errorf("解析log.bson文件错误, %s", r.error().Error()));
  if (record.ID.empty()) return errors::Err(errors::New("log.json文件的id字段不存在或者为空"));
  // The id comes from the archive and is about to name a folder, so it has to be a single path
  // element first.
  if (!PlainName(record.ID)) return errors::Err(errors::Errorf("log.json文件的id[%s]不合法", record.ID));
  const std::string folder = nb::pkg::filex::Join({root, record.ID});
  // Both free before anything is stored: the id and its folder.
  struct stat st {};
  // lstat succeeds for an entry of whatever kind, even a dangling link, and each counts as taken.
  if (::lstat(folder.c_str(), &st) == 0) return errors::Err(errors::Errorf("备份目录[%s]已存在", record.ID));
  auto taken = d_.BackupModel->Find(c.Ctx, c.ProjectID, record.ID);
  if (!taken) return errors::Err(errors::Errorf("将日志存入mongo错误, %s", taken.error().Error()));
  if (*taken) return errors::Err(errors::Errorf("备份[%s]已存在", record.ID));
  // Done before the rename, so the backup is already private when it appears under its final name.
  if (auto r = MakePrivate(temp); !r)
    return errors::Err(errors::Errorf("执行修改文件权限失败:%s 执行修改文件权限失败输出:%s", r.error().Error(), ""));
  // Path and project from the archive describe the place it was exported from; both are replaced
  // so that the row belongs to the caller's project here.
  record.Path = folder;
  record.ProjectId = c.ProjectID;
  if (auto r = d_.BackupModel->Save(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("将日志存入mongo错误, %s", r.error().Error()));
  if (::rename(temp.c_str(), folder.c_str()) != 0) {
    // Copied at once, because the delete that follows may change errno. That delete takes back the
    // row just saved, which would otherwise point to a folder that does not exist.
    const std::string why = std::strerror(errno);
    logger::Dropped(c.Ctx, d_.BackupModel->Delete(c.Ctx, c.ProjectID, record.ID), "上传备份失败后记录的删除");
    return errors::Err(errors::Errorf("重命名备份目录错误, %s", why));
  }
  return {};
}

}  // namespace nb::internal::app::bll
