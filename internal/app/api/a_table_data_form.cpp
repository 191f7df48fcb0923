// The values and files of form bodies.

#include <cctype>

#include "internal/app/api/a_table_data.h"

namespace nb::internal::app::api {

namespace {

// The value of parameter key inside a header value ("a; key=v; ..."), unquoted.
std::string FormHeaderParam(std::string_view value, std::string_view key) {
  std::size_t at = 0;
  while ((at = value.find(key, at)) != std::string_view::npos) {
    bool start = at == 0 || value[at - 1] == ';' || value[at - 1] == ' ';
    std::size_t eq = at + key.size();
    if (!start || eq >= value.size() || value[eq] != '=') {
      at = eq;
      continue;
    }
    std::string_view rest = value.substr(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out += rest[i];
      }
      return out;
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return "";
}

}  // namespace

errors::Result<FormParts> FormValuesOf(const service::web::Request& r) {
  FormParts out;
  std::string type;
  for (const auto& v : r.headers.Values("Content-Type")) {
    std::string lower;
    for (char ch : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("multipart/form-data") != std::string::npos || lower.find("application/x-www-form-urlencoded") != std::string::npos)
      type = v;
  }
  std::string lowerType;
  for (char ch : type) lowerType += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lowerType.find("application/x-www-form-urlencoded") != std::string::npos) {
    for (auto& [k, v] : service::web::ParseQuery(r.body)) out.Values[k].push_back(v);
    return out;
  }
  const std::string boundary = type.empty() ? "" : FormHeaderParam(type, "boundary");
  if (boundary.empty()) return errors::Err(errors::New("request Content-Type isn't multipart/form-data"));
  const std::string delim = "--" + boundary;
  std::string_view body = r.body;
  std::size_t at = body.find(delim);
  if (at == std::string_view::npos) return errors::Err(errors::New("multipart: NextPart: EOF"));
  bool closed = false;
  while (at != std::string_view::npos) {
    std::size_t start = at + delim.size();
    if (body.substr(start, 2) == "--") {
      closed = true;
      break;
    }
    if (body.substr(start, 2) == "\r\n") start += 2;
    std::size_t headEnd = body.find("\r\n\r\n", start);
    if (headEnd == std::string_view::npos) break;
    std::size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) break;
    std::string_view head = body.substr(start, headEnd - start);
    std::string disposition;
    for (std::size_t p = 0; p < head.size();) {
      std::size_t eol = head.find("\r\n", p);
      std::string_view line = head.substr(p, eol == std::string_view::npos ? std::string_view::npos : eol - p);
      std::string lower;
      for (char ch : line.substr(0, 20)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("content-disposition:", 0) == 0) disposition = std::string(line.substr(20));
      if (eol == std::string_view::npos) break;
      p = eol + 2;
    }
    const std::string name = FormHeaderParam(disposition, "name");
    std::string content(body.substr(headEnd + 4, next - headEnd - 4));
    if (disposition.find("filename=") != std::string::npos)
      out.Files[name].push_back(FormFile{FormHeaderParam(disposition, "filename"), std::move(content)});
    else
      out.Values[name].push_back(std::move(content));
    at = next + 2;
  }
  if (!closed) return errors::Err(errors::New("multipart: NextPart: EOF"));
  return out;
}

}  // namespace nb::internal::app::api
