#include "service/config/source.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "json/json.h"
#include "service/config/settings.h"

extern char** environ;

namespace nb::service::config {

namespace {

errors::Result<json::Value> FromYAML(const YAML::Node& n, std::string_view name) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::Value();
    case YAML::NodeType::Scalar:
      return json::Value(n.Scalar());
    case YAML::NodeType::Sequence: {
      json::Array a;
      for (const auto& e : n) {
        auto v = FromYAML(e, name);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return json::Value(std::move(a));
    }
    case YAML::NodeType::Map: {
      json::Value m = json::Value::Object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) {
          return errors::Err(errors::Plain(errors::Sprintf("%s: line %d: map keys must be texts", name, kv.first.Mark().line + 1)));
        }
        auto v = FromYAML(kv.second, name);
        if (!v) return v;
        json::Value one = json::Value::Object();
        one[kv.first.Scalar()] = std::move(*v);
        MergeTree(m, one);
      }
      return m;
    }
  }
  return json::Value();
}

errors::Result<json::Value> ParseYAML(std::string_view text, std::string_view name) {
  try {
    return FromYAML(YAML::Load(std::string(text)), name);
  } catch (const YAML::Exception& e) {
    return errors::Err(errors::Plain(errors::Sprintf("%s: %s", name, e.what())));
  }
}

json::Value FromXML(const pugi::xml_node& n) {
  bool has_children = false;
  for (const auto& c : n.children()) {
    if (c.type() == pugi::node_element) {
      has_children = true;
      break;
    }
  }
  if (!has_children && n.first_attribute().empty()) return json::Value(std::string(n.text().get()));
  json::Value m = json::Value::Object();
  auto& map = *m.if_map();
  for (const auto& a : n.attributes()) map[a.name()] = json::Value(std::string(a.value()));
  std::map<std::string, json::Array> groups;
  for (const auto& c : n.children()) {
    if (c.type() == pugi::node_element) groups[c.name()].push_back(FromXML(c));
  }
  for (auto& [name, items] : groups) {
    map[name] = items.size() == 1 ? std::move(items.front()) : json::Value(std::move(items));
  }
  return m;
}

errors::Result<json::Value> ParseXML(std::string_view text, std::string_view name) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size());
  if (!res) {
    return errors::Err(errors::Plain(errors::Sprintf("%s: %s at offset %d", name, res.description(), res.offset)));
  }
  auto root = doc.document_element();
  if (!root) return json::Value::Object();
  json::Value tree = FromXML(root);
  if (!tree.is_map_kind()) return json::Value::Object();
  // Keys of the document are compared without case like every other source.
  json::Value out = json::Value::Object();
  MergeTree(out, tree);
  return out;
}

errors::Result<json::Value> ParseJSON(std::string_view text, std::string_view name) {
  auto v = json::Parse(text, json::DecodeOptions{.use_number = true});
  if (!v) return errors::Err(errors::Plain(errors::Sprintf("%s: %s", name, v.error().Error())));
  return *v;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return errors::Err(errors::Plain(errors::Sprintf("open %s: %s", path, std::strerror(errno))));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return errors::Err(errors::Plain(errors::Sprintf("read %s: %s", path, std::strerror(errno))));
  return ss.str();
}

errors::Result<json::Value> LoadFile(const std::string& path) {
  auto format = FormatOf(std::filesystem::path(path).filename().string());
  auto text = ReadFile(path);
  NB_TRY(text);
  return ParseDocument(format, *text, path);
}

}  // namespace

std::string FormatOf(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

errors::Result<json::Value> ParseDocument(std::string_view format, std::string_view text, std::string_view name) {
  errors::Result<json::Value> v;
  if (format == "yaml") v = ParseYAML(text, name);
  else if (format == "json") v = ParseJSON(text, name);
  else if (format == "xml") v = ParseXML(text, name);
  else return errors::Err(errors::Plain(errors::Sprintf("unsupported config format %q of %s", format, name)));
  if (!v) return v;
  if (v->is_null()) return json::Value::Object();
  if (!v->is_map_kind()) return errors::Err(errors::Plain(errors::Sprintf("%s: the document is not a map", name)));
  return v;
}

errors::Result<json::Value> LoadPath(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return LoadFile(path);
  std::vector<std::string> files;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    auto fname = it->path().filename().string();
    if (fname.starts_with(".")) continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    files.push_back(it->path().string());
  }
  if (ec) return errors::Err(errors::Plain(errors::Sprintf("read dir %s: %s", path, ec.message())));
  std::sort(files.begin(), files.end());
  json::Value tree = json::Value::Object();
  for (const auto& f : files) {
    auto v = LoadFile(f);
    if (!v) return v;
    MergeTree(tree, *v);
  }
  return tree;
}

json::Value LoadEnvironment(bool drop_underscore) {
  // Sorted by name, so that a deeper path ("a.b") reliably wins over a text
  // set on its parent ("a").
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (drop_underscore && name.starts_with("_")) name.erase(0, 1);
    if (name.empty()) continue;
    vars.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
  }
  std::sort(vars.begin(), vars.end());
  json::Value tree = json::Value::Object();
  for (const auto& [name, value] : vars) {
    json::Value* cur = &tree;
    std::string_view rest(name);
    while (true) {
      auto dot = rest.find('.');
      std::string key(rest.substr(0, dot));
      if (!cur->is_map_kind()) *cur = json::Value::Object();
      json::Value& next = (*cur)[key];
      if (dot == std::string_view::npos) {
        next = json::Value(value);
        break;
      }
      cur = &next;
      rest.remove_prefix(dot + 1);
    }
  }
  return tree;
}

}  // namespace nb::service::config
