// The values and files of form bodies.

#include <cctype>
#include <optional>

#include "internal/app/api/a_table_data.h"

namespace nb::internal::app::api {

namespace {

// The value of parameter key inside a header value ("a; key=v; ..."), unquoted.
std::string FormHeaderParam(std::string_view value, std::string_view key) {
  // A hit counts only at the start of a parameter and directly before "=". Looking for "name" in
  // form-data; filename="a"; name="f" skips the hit inside "filename", which follows an "e", and
  // returns f.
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
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A backslash at the very end is kept as it is.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out += rest[i];
      }
      return out;
    }
    // An unquoted value runs to the next semicolon or, if there is none, to the end.
    return std::string(rest.substr(0, rest.find(';')));
  }
  // An absent parameter and an empty one look the same to the callers.
  return "";
}

// Walks the parts of a multipart body: each part's Content-Disposition value
// and content go to part, which answers false to stop. Whether the closing
// delimiter was reached.
template <class Part>
bool WalkFormParts(std::string_view body, const std::string& boundary, Part&& part) {
  // Text before the first delimiter is skipped.
  const std::string delim = "--" + boundary;
  std::size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    std::size_t start = at + delim.size();
    if (body.substr(start, 2) == "--") return true;  // the closing delimiter
    if (body.substr(start, 2) == "\r\n") start += 2;
    std::size_t headEnd = body.find("\r\n\r\n", start);
    if (headEnd == std::string_view::npos) break;
    // The line break before a delimiter belongs to the delimiter, not to the content. A content
    // line that merely starts with "--" therefore does not end the part.
    std::size_t next = body.find("\r\n" + delim, headEnd + 4);
    // A part with no delimiter after it is cut off and is not handed on.
    if (next == std::string_view::npos) break;
    std::string_view head = body.substr(start, headEnd - start);
    std::string disposition;
    for (std::size_t p = 0; p < head.size();) {
      std::size_t eol = head.find("\r\n", p);
      std::string_view line = head.substr(p, eol == std::string_view::npos ? std::string_view::npos : eol - p);
      std::string lower;
      for (char ch : line.substr(0, 20)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The header name with its colon is 20 characters long. Only those are lowercased for the
      // comparison, so names and file names in the value keep their case.
      if (lower.rfind("content-disposition:", 0) == 0) disposition = std::string(line.substr(20));
      if (eol == std::string_view::npos) break;
      p = eol + 2;
    }
    // The content starts 4 characters after headEnd, behind the blank line: with headEnd 50 and
    // next 61 it is the 7 characters from 54 to 60. A stop by the callback returns false, just
    // like a truncated body.
    if (!part(disposition, body.substr(headEnd + 4, next - headEnd - 4))) return false;
    // Steps over the line break, so at points to the delimiter itself again.
    at = next + 2;
  }
  return false;
}

}  // namespace

errors::Result<FormParts> FormValuesOf(const service::web::Request& r) {
  FormParts out;
  std::string type;
  // The last matching header value wins. It is stored with its case intact, because a boundary
  // must match the body exactly.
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
  if (std::string_view(r.body).find("--" + boundary) == std::string_view::npos)
    return errors::Err(errors::New("multipart: NextPart: EOF"));
  const bool closed = WalkFormParts(r.body, boundary, [&](const std::string& disposition, std::string_view part) {
    const std::string name = FormHeaderParam(disposition, "name");
    std::string content(part);
    // The presence of a filename parameter, even an empty one, makes the part a file. Repeated
    // field names are appended, not overwritten.
    if (disposition.find("filename=") != std::string::npos)
      out.Files[name].push_back(FormFile{FormHeaderParam(disposition, "filename"), std::move(content)});
    else
      out.Values[name].push_back(std::move(content));
    return true;
  });
  // A body without its closing delimiter is refused as a whole, and parts already collected are
  // dropped.
  if (!closed) return errors::Err(errors::New("multipart: NextPart: EOF"));
  return out;
}

// Returns the first part with the given name, whether or not it has a file name; without one
// FileName is empty. The different failures share one error, so callers cannot tell them apart.
errors::Result<FormFile> FormFileOf(const service::web::Request& r, std::string_view field) {
  const errors::ResponseError missing = errors::Plain("http: no such file");
  // the form's type among the values sent (a client may send a default one too)
  std::string type;
  for (const auto& v : r.headers.Values("Content-Type"))
    if (v.find("multipart/form-data") != std::string::npos) type = v;
  if (type.empty()) return errors::Err(missing);
  std::string boundary = FormHeaderParam(type, "boundary");
  if (boundary.empty()) return errors::Err(missing);
  std::optional<FormFile> found;
  // The result of the walk is ignored, since stopping at the wanted part also yields false; found
  // alone decides. The content is copied out, so the result does not depend on the request.
  WalkFormParts(r.body, boundary, [&](const std::string& disposition, std::string_view part) {
    if (FormHeaderParam(disposition, "name") != field) return true;
    found = FormFile{FormHeaderParam(disposition, "filename"), std::string(part)};
    return false;
  });
  if (!found) return errors::Err(missing);
  return std::move(*found);
}

}  // namespace nb::internal::app::api
