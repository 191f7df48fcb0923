#include "internal/app/bll/b_secret_keys.h"

#include <cctype>
#include <string>

namespace nb::internal::app::bll {

namespace {

// The key as the store resolves it: column names compare without letter
// case on SQLite and MariaDB, and quotes around a name are the store's own.
std::string Normal(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '"' || c == '`') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!out.empty() && out.front() == '$') out.erase(0, 1);
  return out;
}

errors::ResponseError Refused(std::string_view key) {
  return errors::NewResponseWithField(400, std::string(key), errors::kCodeBodyParse, errors::EmptyData(),
                                      "查询条件不能使用保密字段[%s]", std::string(key));
}

// Filter keys: every member name that is no operator names a column.
errors::Result<void> Filter(const json::Value& v, const SecretKey& secret) {
  if (const auto* list = v.if_list()) {
    for (const auto& e : *list)
      if (auto r = Filter(e, secret); !r) return r;
    return {};
  }
  const auto* m = v.if_map();
  if (!m) return {};
  for (const auto& [k, sub] : *m) {
    if (k.empty() || k.front() != '$')
      if (secret(Normal(k))) return errors::Err(Refused(k));
    if (auto r = Filter(sub, secret); !r) return r;
  }
  return {};
}

// Grouping values: a text is a column ("$name") or an expression over
// columns; both the whole text and each name in it are looked at.
errors::Result<void> Reads(const json::Value& v, const SecretKey& secret) {
  if (const auto* s = v.if_string()) {
    if (secret(Normal(*s))) return errors::Err(Refused(*s));
    const std::string& e = *s;
    for (std::size_t i = 0; i < e.size();) {
      if (!(std::isalpha(static_cast<unsigned char>(e[i])) || e[i] == '_')) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < e.size() && (std::isalnum(static_cast<unsigned char>(e[j])) || e[j] == '_' || e[j] == '.')) ++j;
      if (secret(Normal(e.substr(i, j - i)))) return errors::Err(Refused(e.substr(i, j - i)));
      i = j;
    }
    return {};
  }
  if (const auto* list = v.if_list()) {
    for (const auto& e : *list)
      if (auto r = Reads(e, secret); !r) return r;
    return {};
  }
  if (const auto* m = v.if_map())
    for (const auto& [k, sub] : *m) {
      (void)k;
      if (auto r = Reads(sub, secret); !r) return r;
    }
  return {};
}

}  // namespace

errors::Result<void> RefuseSecretKeys(const service::reldb::QueryOption& query, const SecretKey& secret) {
  for (const auto& [k, v] : query.Filter) {
    if (k.empty() || k.front() != '$')
      if (secret(Normal(k))) return errors::Err(Refused(k));
    if (auto r = Filter(v, secret); !r) return r;
  }
  for (const auto& [k, dir] : query.Sort) {
    (void)dir;
    if (secret(Normal(k))) return errors::Err(Refused(k));
  }
  for (const auto& [k, v] : query.GroupBy) {
    if (secret(Normal(k))) return errors::Err(Refused(k));
    if (auto r = Reads(v, secret); !r) return r;
  }
  for (const auto& [k, v] : query.GroupFields) {
    (void)k;  // a name of the answer only
    if (auto r = Reads(v, secret); !r) return r;
  }
  return {};
}

bool UserSecretKey(std::string_view key) {
  const std::string_view first = key.substr(0, key.find('.'));
  for (std::string_view s : {"password", "password2", "old_password", "new_password"})
    if (first == s) return true;
  return false;
}

}  // namespace nb::internal::app::bll
