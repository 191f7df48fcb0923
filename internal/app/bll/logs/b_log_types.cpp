/*
 * Holds the catalogue of log types and turns a stored selection of types into a flat list.
 * LogTypeTree renders the static table as JSON, in table order, with each entry's text as both
 * title and value. GetTypes accepts a text, a list or a map of lists and gives an empty list once
 * "全部" is met, the same as for a selection that names nothing. SortAndTrimEmpty puts such a list
 * in a fixed order.
 */
#include "internal/app/bll/logs/b_log_types.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace nb::internal::app::bll {

namespace {

// The initializer_list only refers to its elements. The lists written in kTree live as long as
// that static table; a Group filled from a temporary list would be left dangling.
struct Group {
  const char* title;
  std::initializer_list<const char*> children;
};

const Group kTree[] = {
    {"发送指令", {}},
    {"批量发送指令", {}},
    {"用户登录", {}},
    {"用户登出", {}},
    {"密码修改", {}},
    {"巡检记录", {}},
    {"操作记录", {}},
    {"系统变量", {"系统变量增加", "系统变量修改", "系统变量删除"}},
    {"报表", {"报表增加", "报表修改", "报表删除"}},
    {"报表副本", {"报表副本增加", "报表副本修改", "报表副本删除"}},
    {"表", {"表增加", "表修改", "表删除"}},
    {"表记录", {"表记录增加", "表记录修改", "表记录删除"}},
    {"报警", {"报警处理", "报警确认", "报警备注"}},
    {"画面", {"新增画面", "编辑画面", "删除画面", "分享画面"}},
    {"用户", {"用户增加", "用户修改", "用户删除"}},
    {"角色", {"角色增加", "角色修改", "角色删除"}},
    {"流程", {"流程增加", "流程修改", "流程删除"}},
    {"流程任务", {"流程任务增加", "流程任务修改", "流程任务删除"}},
    {"媒体库",
     {"媒体库上传文件", "媒体库解压文件", "媒体库新建目录", "媒体库移动文件", "媒体库删除文件", "媒体库恢复文件",
      "媒体库重命名文件"}},
    {"备份数据", {}},
    {"还原数据", {}},
    {"操作日志",
     {"添加日志清除配置", "更改日志清除配置", "删除日志清除配置", "一次性日志清除", "定时日志清除",
      "添加日志归档配置", "更改日志归档配置", "删除日志归档配置", "定时日志归档", "一次性日志归档"}},
    {"同步日志", {"同步配置增加", "同步配置修改", "同步配置删除", "一次性同步", "定时同步"}},
    {"报警归档日志", {"报警归档配置增加", "报警归档配置修改", "报警归档配置删除", "一次性报警归档", "定时报警归档"}},
    {"报警清除日志", {"报警清除配置增加", "报警清除配置修改", "报警清除配置删除", "一次性报警清除", "定时报警清除"}},
};

json::Value Entry(const char* text) {
  return json::Value(json::Map{{"title", json::Value(text)}, {"value", json::Value(text)}});
}

// Adds the members of a list; false once one is "全部".
bool AddList(const json::Array& list, LogTypes& out) {
  for (const auto& v : list) {
    const auto* s = v.if_string();
    if (!s) continue;  // a plan holds texts; anything else names no type
    if (*s == kLogTypeAll) return false;
    out.push_back(*s);
  }
  return true;
}

}  // namespace

errors::Result<json::Value> LogTypeTree() {
  json::Array top;
  for (const auto& g : kTree) {
    json::Value e = Entry(g.title);
    if (g.children.size() > 0) {
      json::Array children;
      for (const char* c : g.children) children.push_back(Entry(c));
      (*e.if_map())["children"] = json::Value(std::move(children));
    }
    top.push_back(std::move(e));
  }
  return json::Value(json::Map{{"data", json::Value(std::move(top))}});
}

LogTypes GetTypes(const json::Value& selection) {
  LogTypes out;
  if (const auto* s = selection.if_string()) {
    if (*s != kLogTypeAll) out.push_back(*s);
    return out;
  }
  if (const auto* list = selection.if_list()) {
    // Names met before "全部" are already in out, so ["用户登录", "全部"] must be cleared to give an empty
    // list.
    if (!AddList(*list, out)) out.clear();
    return out;
  }
  if (const auto* m = selection.if_map()) {
    for (const auto& [_, v] : *m) {
      const auto* list = v.if_list();
      if (!list) continue;
      // One "全部" under any key voids the names gathered from the other keys too.
      if (!AddList(*list, out)) return {};
    }
  }
  return out;
}

void SortAndTrimEmpty(LogTypes& types) {
  std::sort(types.begin(), types.end(), [](const std::string& a, const std::string& b) {
    // Equal texts must not order before each other, or two "全部" would each claim to be first and
    // break the strict order std::sort needs.
    if (a == b) return false;
    if (a == kLogTypeAll) return true;
    if (b == kLogTypeAll) return false;
    // Empty texts go last, where the loop below can pop them: "", "b", "全部", "a" becomes "全部",
    // "a", "b". Duplicates stay.
    if (a.empty() != b.empty()) return b.empty();
    return a < b;
  });
  while (!types.empty() && types.back().empty()) types.pop_back();
}

}  // namespace nb::internal::app::bll
