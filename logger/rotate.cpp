/*
 * Appends log lines to a file named after the start of the current period and moves on when the
 * period ends or the size limit is reached. Each write takes the mutex, lets open_for decide
 * whether the open file still serves, then appends and flushes. Opening a file also repoints the
 * link at the base name and runs purge, so old files are looked for at that moment and not on each
 * write.
 */
#include "logger/rotate.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

namespace nb::logger {

namespace fs = std::filesystem;

errors::Result<std::shared_ptr<RotatingFile>> RotatingFile::Create(RotateOptions o) {
  if (o.max_age_minutes > 0 && o.max_count > 0)
    return errors::Err(errors::New("options MaxAge and RotationCount cannot be both set"));
  // With neither limit set, files are kept by age for 7 * 24 * 60 = 10080 minutes.
  if (o.max_age_minutes == 0 && o.max_count == 0) o.max_age_minutes = 7 * 24 * 60;
  if (o.rotation_minutes <= 0) o.rotation_minutes = 24 * 60;
  if (o.base.empty()) return errors::Err(errors::New("empty log file name"));
  return std::shared_ptr<RotatingFile>(new RotatingFile(std::move(o)));
}

RotatingFile::~RotatingFile() {
  if (f_) std::fclose(f_);
}

std::string RotatingFile::FileNameFor(std::int64_t t) const {
  std::int64_t period = o_.rotation_minutes * 60;
  // Periods are counted from the Unix epoch. The second modulo keeps the remainder from going
  // negative for times before it. With hourly rotation period is 3600, so t = 7500 gives 7500 -
  // 300 = 7200.
  std::int64_t start = t - ((t % period) + period) % period;
  std::time_t tt = static_cast<std::time_t>(start);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, ".%Y%m%d%H%M", &tm);
  return o_.base + buf;
}

void RotatingFile::open_for(std::int64_t now) {
  std::string name = FileNameFor(now);
  bool new_period = name != period_name_;
  // The size is tested before the line is written, so the line that crosses max_size still goes
  // into the old file and the next one moves to a new generation.
  if (!new_period && f_ && (o_.max_size <= 0 || size_ < o_.max_size)) return;
  if (new_period) {
    generation_ = 0;
    period_name_ = name;
  } else {
    ++generation_;
  }
  std::string file = generation_ == 0 ? name : name + "." + std::to_string(generation_);
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
  }
  std::error_code ec;
  fs::path p(file);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  f_ = std::fopen(file.c_str(), "a");
  if (!f_) return;
  struct stat st{};
  // Append mode may reopen a file from an earlier run, so counting starts at its size on disk.
  size_ = ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
  current_ = file;
  // Point the link at the new file: make it beside, then rename over.
  std::string tmp = o_.base + "_symlink";
  // Creating a link fails if the name exists, so one left behind by a broken run is removed first.
  fs::remove(tmp, ec);
  fs::create_symlink(fs::path(file).filename(), tmp, ec);
  if (!ec) fs::rename(tmp, o_.base, ec);
  purge(now);
}

void RotatingFile::purge(std::int64_t now) {
  fs::path base(o_.base);
  fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
  std::string prefix = base.filename().string() + ".";
  struct Item {
    fs::path path;
    std::int64_t mtime;
  };
  std::vector<Item> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || it->is_symlink()) continue;
    // only our own names: base.YYYYmmddHHMM[.N]
    std::string rest = name.substr(prefix.size());
    // The length test has to come first, because begin() + 12 is valid only with at least twelve
    // characters.
    if (rest.size() < 12 || !std::all_of(rest.begin(), rest.begin() + 12, ::isdigit)) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    files.push_back({it->path(), static_cast<std::int64_t>(st.st_mtime)});
  }
  // Names carry the period, so name order is age order (also within one second).
  std::sort(files.begin(), files.end(), [](const Item& a, const Item& b) { return a.path > b.path; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path == fs::path(current_)) continue;
    bool drop = false;
    if (o_.max_age_minutes > 0 && files[i].mtime < now - o_.max_age_minutes * 60) drop = true;
    // Index 0 is the newest name, so max_count = 3 spares indexes 0 to 2.
    if (o_.max_count > 0 && i >= o_.max_count) drop = true;
    if (drop) fs::remove(files[i].path, ec);
  }
}

void RotatingFile::WriteAt(std::int64_t now, std::string_view line) {
  std::lock_guard lk(mu_);
  open_for(now);
  // Without an open file the line is dropped; f_ stays null, so the next write tries to open
  // again.
  if (!f_) return;
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
  size_ += static_cast<std::int64_t>(line.size());
}

void RotatingFile::Write(std::string_view line) { WriteAt(static_cast<std::int64_t>(std::time(nullptr)), line); }

}  // namespace nb::logger
