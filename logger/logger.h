#pragma once
// The process-wide structured logger. Records carry the build version and the
// trace id, user id, tag and error stack found in the context; they go out as
// JSON or as name=value text, to the console or to rotating files.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };
const char* LevelName(Level l);

// The `Log` settings of the configuration.
struct LogConfig {
  int Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  std::int64_t MaxAge = 0;        // minutes
  std::int64_t RotationTime = 0;  // minutes
  std::int64_t RotationSize = 0;  // bytes
  std::uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;
};

// The kind named by the Hook setting. No hook is installed by this service.
struct LogHook {
  std::string kind;
  bool IsGray() const { return kind == "gray"; }
  bool IsRedis() const { return kind == "redis"; }
};

using Cleanup = std::function<void()>;

// Applies level, format and output. Fails when the rotating writer cannot be made.
errors::Result<Cleanup> NewLogger(const LogConfig& c);

void SetVersion(std::string v);
const std::string& Version();
void SetLevel(int level);
bool IsLevelEnabled(Level l);
void SetFormatter(std::string_view format);
// Where records go. The writer is called with one complete line (newline included).
using Writer = std::function<void(std::string_view line)>;
void SetOutput(Writer w, bool is_terminal = false);
// Output to standard error / standard output.
void SetOutputStderr();
void SetOutputStdout();

// Context helpers.
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewStackContext(const Context& ctx, errors::ResponseError err);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
const errors::ResponseError* FromStackContext(const Context& ctx);

// A log entry: a set of fields bound to the standard logger.
class Entry {
 public:
  Entry() = default;
  Entry WithField(std::string key, std::string value) const;
  const std::map<std::string, std::string>& fields() const { return fields_; }

  void Log(Level l, std::string_view msg) const;
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const { logf(Level::Trace, f, a...); }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { logf(Level::Debug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { logf(Level::Info, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { logf(Level::Warning, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { logf(Level::Error, f, a...); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warning, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }

 private:
  template <class... A>
  void logf(Level l, std::string_view f, const A&... a) const {
    if (!IsLevelEnabled(l)) return;
    Log(l, errors::Sprintf(f, a...));
  }
  std::map<std::string, std::string> fields_;
};

// An entry carrying the context's fields: version, trace_id, user_id, tag, stack.
Entry WithContext(const Context& ctx);
Entry WithContext();

// A failure that must not fail the operation around it (a cache drop after a
// committed write, a publication, a close at teardown) is logged where it is
// dropped, naming what did not happen.
void DroppedError(const Context& ctx, const errors::ResponseError& err, std::string_view what);
template <class T>
void Dropped(const Context& ctx, const errors::Result<T>& r, std::string_view what) {
  if (!r) DroppedError(ctx, r.error(), what);
}
template <class T>
void Dropped(const errors::Result<T>& r, std::string_view what) {
  if (!r) DroppedError(Context(), r.error(), what);
}
inline void Dropped(const Context& ctx, const errors::OptErr& err, std::string_view what) {
  if (err) DroppedError(ctx, *err, what);
}

// Plain functions on the standard logger, without context fields.
template <class... A>
void Tracef(std::string_view f, const A&... a) { Entry().Tracef(f, a...); }
template <class... A>
void Debugf(std::string_view f, const A&... a) { Entry().Debugf(f, a...); }
template <class... A>
void Infof(std::string_view f, const A&... a) { Entry().Infof(f, a...); }
template <class... A>
void Warnf(std::string_view f, const A&... a) { Entry().Warnf(f, a...); }
template <class... A>
void Errorf(std::string_view f, const A&... a) { Entry().Errorf(f, a...); }
// Writes at fatal level, then ends the process with status 1.
[[noreturn]] void FatalMsg(std::string_view msg);
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  FatalMsg(errors::Sprintf(f, a...));
}
// Operands joined by spaces.
std::string JoinOperands(const std::vector<errors::FmtArg>& args);
template <class... A>
void Infoln(const A&... a) { Entry().Log(Level::Info, JoinOperands({errors::FmtArg(a)...})); }
template <class... A>
void Println(const A&... a) { Entry().Log(Level::Info, JoinOperands({errors::FmtArg(a)...})); }
template <class... A>
void Debugln(const A&... a) { Entry().Log(Level::Debug, JoinOperands({errors::FmtArg(a)...})); }
template <class... A>
void Warnln(const A&... a) { Entry().Log(Level::Warning, JoinOperands({errors::FmtArg(a)...})); }
template <class... A>
void Errorln(const A&... a) { Entry().Log(Level::Error, JoinOperands({errors::FmtArg(a)...})); }

// Renders one record the way the current formatter does (without writing it).
std::string FormatRecord(Level l, std::string_view msg, const std::map<std::string, std::string>& fields,
                         bool json, bool terminal);

}  // namespace nb::logger
