/*
 * Serves files below a root folder and works out their content types. For each request the handler
 * cleans the path parameter, resolves it on disk and checks that the result still lies below the
 * resolved root. A request that fails a check goes to not_found, if one was given. A hit fills in
 * the headers and names the file and byte span in the response instead of reading the contents
 * here.
 */
#include "service/web/static_files.h"

#include <strings.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "json/text.h"

namespace nb::service::web {

namespace fs = std::filesystem;

namespace {

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" counts as a parse failure too; serve_file then ignores the
  // condition and goes on as if the header were absent.
  if (!end || *end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the server's time zone.
  return timegm(&tm);
}

// Root-relative segments of a request path, or nullopt when it holds "..".
std::optional<fs::path> clean_relative(std::string_view rel) {
  fs::path out;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // Dropping empty segments also removes the leading "/", so the result stays relative:
    // "/a//./b" gives "a/b". An absolute path here would replace the base when the handler joins
    // the two.
    if (seg.empty() || seg == ".") continue;
    // ".." is refused even where it would stay below the root, as in "a/../b". A NUL would cut the
    // name short in system calls, and a backslash is a separator on some platforms.
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    out /= std::string(seg);
  }
  return out;
}

bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), e = root.end();
  auto q = p.begin();
  // Compares whole path components, since a plain string prefix would let "/srv/www2" pass for the
  // root "/srv/www". The root itself counts as inside.
  for (; r != e; ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against size.
bool parse_range(const std::string& h, std::uint64_t size, std::uint64_t& from, std::uint64_t& to) {
  if (!h.starts_with("bytes=") || h.find(',') != std::string::npos) return false;
  std::string spec = h.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& s, std::uint64_t& v) {
    // Nineteen digits always fit in 64 unsigned bits, so the conversion cannot overflow; signs and
    // spaces are refused.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc();
  };
  if (a.empty()) {
    std::uint64_t n;
    if (!num(b, n) || n == 0 || size == 0) return false;
    // Suffix form, the last n bytes: with size 1000, "-200" gives 800 to 999. An n larger than the
    // file takes all of it.
    from = n >= size ? 0 : size - n;
    to = size - 1;
    return true;
  }
  if (!num(a, from) || from >= size) return false;
  if (b.empty()) {
    to = size - 1;
  } else if (!num(b, to) || to < from) {
    return false;
  }
  // Both ends are inclusive, so an end past the file is cut to its last byte: "900-5000" of 1000
  // bytes becomes 900 to 999.
  if (to >= size) to = size - 1;
  return true;
}

void serve_file(Context& c, const fs::path& file) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  auto ft = fs::last_write_time(file, ec);
  std::time_t mtime = 0;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it becomes a time_t.
  if (!ec) mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(ft));
  auto& res = c.res;
  res.headers.Set("Last-Modified", http_date(mtime));
  res.headers.Set("Accept-Ranges", "bytes");
  res.headers.Set("Content-Type", ContentTypeOf(file.filename().string()));
  res.written = true;
  c.Abort();
  // Tested before Range, so a client whose copy is current gets 304 even when it asked for a part.
  // Equal times count as unchanged, which is what a client sending back Last-Modified produces.
  if (auto ims = c.req.headers.Get("If-Modified-Since"); !ims.empty()) {
    if (auto t = parse_http_date(ims); t && mtime <= *t) {
      res.status = 304;
      res.headers.Del("Content-Type");
      return;
    }
  }
  if (auto range = c.req.headers.Get("Range"); !range.empty()) {
    std::uint64_t from = 0, to = 0;
    if (!parse_range(range, size, from, to)) {
      res.status = 416;
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = 206;
    res.headers.Set("Content-Range",
                    "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
    // The third value is a length, hence the + 1: bytes 100 to 199 are 100 bytes.
    res.file = FileBody{file.string(), from, to - from + 1};
    return;
  }
  res.status = 200;
  res.file = FileBody{file.string()};
}

}  // namespace

std::string ContentTypeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".bmp", "image/bmp"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                 {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".wasm", "application/wasm"},         {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".glb", "model/gltf-binary"},         {".gltf", "model/gltf+json"},
  };
  // Only the last extension counts, in any letter case: "A.PNG" is image/png, while "a.tar.gz" is
  // looked up as ".gz" and falls back to the generic type.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = text::ToLower(name.substr(dot));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

Handler StaticFileHandler(std::string root, std::string param, Handler not_found) {
  return [root = std::move(root), param = std::move(param), not_found = std::move(not_found)](Context& c) {
    auto miss = [&] {
      if (not_found) not_found(c);
    };
    std::error_code ec;
    // The root is resolved too, because inside() compares components literally and a symbolic link
    // in the root would make every file look foreign.
    fs::path base = fs::canonical(root, ec);
    if (ec || root.empty()) return miss();
    std::string rel = c.Param(param);
    auto clean = clean_relative(rel);
    if (!clean) return miss();
    // canonical fails for a path that does not exist, so a missing file ends here as a miss.
    fs::path real = fs::canonical(base / *clean, ec);
    if (ec || !inside(real, base)) return miss();
    auto st = fs::status(real, ec);
    if (ec) return miss();
    if (fs::is_directory(st)) {
      // The index is resolved and checked again, as index.html may itself be a link leading out of
      // the root. This comes before the redirect, so a directory without a usable index is a miss.
      fs::path index = fs::canonical(real / "index.html", ec);
      if (ec || !inside(index, base) || !fs::is_regular_file(index, ec)) return miss();
      // Without the final slash a browser would resolve the page's relative links against the
      // parent directory. The query is kept: "/docs?v=2" goes to "/docs/?v=2".
      if (!c.req.path.ends_with("/")) {
        c.res.status = 301;
        std::string loc = c.req.path + "/";
        if (!c.req.raw_query.empty()) loc += "?" + c.req.raw_query;
        c.res.headers.Set("Location", loc);
        c.res.written = true;
        c.Abort();
        return;
      }
      return serve_file(c, index);
    }
    if (!fs::is_regular_file(st)) return miss();
    // The file must be readable now; a file that cannot be opened is a miss.
    std::ifstream probe(real, std::ios::binary);
    if (!probe) return miss();
    serve_file(c, real);
  };
}

}  // namespace nb::service::web
