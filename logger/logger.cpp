/*
 * Keeps one process-wide logging state and turns each record into a single line for the current
 * output. A call on an Entry passes the level check, FormatRecord renders it as JSON, coloured
 * terminal text or plain name=value text, and the spdlog logger held in State hands the finished
 * line to its sink. WithContext fills an Entry with values found in a Context under private key
 * addresses. Changing the output swaps the whole spdlog logger under a mutex, while level, format
 * and terminal flag are atomics.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "json/json.h"
#include "json/text.h"
#include "logger/rotate.h"

namespace nb::logger {

namespace {

// Passes finished lines to a function (tests, the rotating writer).
class FuncSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FuncSink(Writer w) : w_(std::move(w)) {}

 protected:
  // Reads the raw payload, which the sink's pattern never touches, so the newline is added here.
  // base_sink holds its mutex during this call: writes through one sink never overlap, and a
  // writer that logged to the same sink would block on itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    w_(line);
  }
  void flush_() override {}

 private:
  Writer w_;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::atomic<bool> json{false};
  std::atomic<bool> terminal{false};
  std::mutex mu;
  std::shared_ptr<spdlog::logger> out;
  std::string version;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  State() { set_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>(), ::isatty(2) == 1); }
  void set_sink(spdlog::sink_ptr s, bool term) {
    s->set_pattern("%v");
    auto l = std::make_shared<spdlog::logger>("core", std::move(s));
    // IsLevelEnabled has already filtered, so spdlog must let everything through; flushing from
    // trace up means every record is flushed at once.
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    std::lock_guard lk(mu);
    out = std::move(l);
    terminal = term;
  }
  // The returned copy keeps a logger alive for a record in progress even if set_sink replaces it
  // meanwhile.
  std::shared_ptr<spdlog::logger> get() {
    std::lock_guard lk(mu);
    return out;
  }
};

State& state() {
  static State* s = new State();  // lives for the whole process, also during exit
  return *s;
}

// Only the addresses matter: four distinct objects give four distinct keys, whatever their equal
// values.
const char kTraceKey = 0, kUserKey = 0, kTagKey = 0, kStackKey = 0;

// An empty value needs no quotes and prints as a bare "name=". Bytes of multi-byte UTF-8
// characters fall outside the accepted ranges, so such text is quoted.
bool needs_quote(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void append_text_value(std::string& out, std::string_view v) {
  if (!needs_quote(v)) {
    out += v;
    return;
  }
  text::AppendQuote(out, v);
}

}  // namespace

const char* LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetVersion(std::string v) {
  std::lock_guard lk(state().mu);
  state().version = std::move(v);
}
const std::string& Version() { return state().version; }
void SetLevel(int level) { state().level.store(level); }
// Lower numbers are more severe: at level 4, Warning (3) and Info (4) pass while Debug (5) is
// dropped.
bool IsLevelEnabled(Level l) { return static_cast<int>(l) <= state().level.load(std::memory_order_relaxed); }
void SetFormatter(std::string_view format) { state().json = format == "json"; }
void SetOutput(Writer w, bool is_terminal) { state().set_sink(std::make_shared<FuncSink>(std::move(w)), is_terminal); }
void SetOutputStderr() { state().set_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>(), ::isatty(2) == 1); }
void SetOutputStdout() { state().set_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>(), ::isatty(1) == 1); }

errors::Result<Cleanup> NewLogger(const LogConfig& c) {
  // Level and format take effect before the output is tried, so they stay changed even when the
  // rotating file cannot be created.
  SetLevel(c.Level);
  SetFormatter(c.Format);
  if (c.Output == "file" && !c.OutputFile.empty()) {
    auto rf = RotatingFile::Create(RotateOptions{c.OutputFile, c.RotationTime, c.RotationSize, c.RotationCount,
                                                 c.MaxAge});
    NB_TRY(rf);
    auto file = *rf;
    // The sink outlives this call, so the lambda holds its own copy of the handle. Passing false
    // keeps colour codes out of the file.
    SetOutput([file](std::string_view line) { file->Write(line); }, false);
  } else if (c.Output == "stderr") {
    SetOutputStderr();
  } else if (c.Output == "stdout") {
    SetOutputStdout();
  }
  return Cleanup([] {});
}

Context NewTraceIDContext(const Context& ctx, std::string v) { return ctx.With(&kTraceKey, std::move(v)); }
Context NewUserIDContext(const Context& ctx, std::string v) { return ctx.With(&kUserKey, std::move(v)); }
Context NewTagContext(const Context& ctx, std::string v) { return ctx.With(&kTagKey, std::move(v)); }
Context NewStackContext(const Context& ctx, errors::ResponseError err) { return ctx.With(&kStackKey, std::move(err)); }
std::string FromTraceIDContext(const Context& ctx) {
  auto p = ctx.Get<std::string>(&kTraceKey);
  return p ? *p : std::string();
}
std::string FromUserIDContext(const Context& ctx) {
  auto p = ctx.Get<std::string>(&kUserKey);
  return p ? *p : std::string();
}
std::string FromTagContext(const Context& ctx) {
  auto p = ctx.Get<std::string>(&kTagKey);
  return p ? *p : std::string();
}
// The pointer refers into the context's chain and stays valid only while some context sharing that
// node exists.
const errors::ResponseError* FromStackContext(const Context& ctx) { return ctx.Get<errors::ResponseError>(&kStackKey); }

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  e.fields_[std::move(key)] = std::move(value);
  return e;
}

std::string FormatRecord(Level l, std::string_view msg, const std::map<std::string, std::string>& fields, bool json,
                         bool terminal) {
  std::string out;
  std::string now = json::Time::Now().RFC3339();
  if (json) {
    // keys in name order: fields plus level, msg, time
    std::map<std::string_view, std::string_view> all;
    for (const auto& [k, v] : fields) all[k] = v;
    // Set after the fields, so a field named level, msg or time is replaced by the record's own
    // value.
    all["level"] = LevelName(l);
    all["msg"] = msg;
    all["time"] = now;
    json::Writer w(out);
    w.BeginObject();
    for (const auto& [k, v] : all) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    return out;
  }
  if (terminal) {
    // Four letters keep the heads aligned: "warning" becomes WARN, "error" ERRO. At 7 seconds
    // after start an info head reads INFO[0007], with only the name coloured.
    std::string lv = text::ToUpper(LevelName(l)).substr(0, 4);
    const char* color = l <= Level::Error ? "\x1b[31m" : l == Level::Warning ? "\x1b[33m" : l >= Level::Debug ? "\x1b[37m" : "\x1b[36m";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state().start).count();
    char head[64];
    std::snprintf(head, sizeof head, "%s%s\x1b[0m[%04lld] ", color, lv.c_str(), static_cast<long long>(secs));
    out = head;
    out += msg;
    for (const auto& [k, v] : fields) {
      out += ' ';
      out += color;
      out += k;
      out += "\x1b[0m=";
      append_text_value(out, v);
    }
    return out;
  }
  out = "time=";
  append_text_value(out, now);
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  append_text_value(out, msg);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    append_text_value(out, v);
  }
  return out;
}

void Entry::Log(Level l, std::string_view msg) const {
  if (!IsLevelEnabled(l)) return;
  auto& st = state();
  std::string line = FormatRecord(l, msg, fields_, st.json.load(), st.terminal.load());
  auto out = st.get();
  // The severity is already in the text, so every line goes to spdlog as info.
  out->log(spdlog::level::info, std::string_view(line));
}

// The version field is added even when empty; the ids and the tag are left out when empty, the
// stack when absent.
Entry WithContext(const Context& ctx) {
  Entry e;
  e = e.WithField("version", Version());
  if (auto t = FromTraceIDContext(ctx); !t.empty()) e = e.WithField("trace_id", t);
  if (auto u = FromUserIDContext(ctx); !u.empty()) e = e.WithField("user_id", u);
  if (auto g = FromTagContext(ctx); !g.empty()) e = e.WithField("tag", g);
  if (auto s = FromStackContext(ctx)) e = e.WithField("stack", s->Detail());
  return e;
}

Entry WithContext() { return WithContext(Context()); }

void DroppedError(const Context& ctx, const errors::ResponseError& err, std::string_view what) {
  WithContext(ctx).Warnf("%s未完成: %s", std::string(what), err.Error());
}

// The exit does not depend on the level: at level 0 the message is filtered out, yet the process
// still ends.
void FatalMsg(std::string_view msg) {
  Entry().Log(Level::Fatal, msg);
  std::exit(1);
}

std::string JoinOperands(const std::vector<errors::FmtArg>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += errors::SprintfArgs("%v", {args[i]});
  }
  return out;
}

}  // namespace nb::logger
