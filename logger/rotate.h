#pragma once
// A log-file writer that starts a new file per period (and per size), keeps a
// link under the base name pointing at the current file, and removes old files.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::logger {

struct RotateOptions {
  std::string base;                 // base path; also the link to the current file
  std::int64_t rotation_minutes = 0;  // 0: one day
  std::int64_t max_size = 0;        // bytes; 0: no size limit
  std::uint64_t max_count = 0;      // files kept; 0: unset
  std::int64_t max_age_minutes = 0;   // 0: unset
};

class RotatingFile {
 public:
  static errors::Result<std::shared_ptr<RotatingFile>> Create(RotateOptions o);
  ~RotatingFile();
  void Write(std::string_view line);
  // The file name for the period that holds unix time t (seconds).
  std::string FileNameFor(std::int64_t t) const;
  // Writes at an explicit time (seconds); used by Write with the current time.
  void WriteAt(std::int64_t now, std::string_view line);

 private:
  explicit RotatingFile(RotateOptions o) : o_(std::move(o)) {}
  void open_for(std::int64_t now);
  void purge(std::int64_t now);
  RotateOptions o_;
  std::mutex mu_;
  std::FILE* f_ = nullptr;
  std::string period_name_;
  std::string current_;
  int generation_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace nb::logger
