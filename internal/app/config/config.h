#pragma once
// The core's configuration root: the kit settings under `App` and the core
// keys beside it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "internal/app/config/script.h"
#include "service/config/config.h"

namespace nb::internal::app::config {

// The outside HTTPS services: their base addresses, the CA file their
// certificates are verified against (empty: the system's trust store), the
// time-outs of each call, and the token the official account signs its
// callbacks with (no built-in value: without one every callback is refused).
struct OutsideConf {
  std::string DingTalkBase = "https://oapi.dingtalk.com";
  std::string WechatEEBase = "https://qyapi.weixin.qq.com";
  std::string WechatBase = "https://api.weixin.qq.com";
  std::string SmsBase = "https://dysmsapi.aliyuncs.com";
  std::string CAFile;
  std::int64_t ConnectTimeout = 10;  // seconds
  std::int64_t Timeout = 30;         // seconds, the whole call
  std::string WechatToken;
  template <class F>
  void Fields(F&& f) {
    f("DingTalkBase", DingTalkBase);
    f("WechatEEBase", WechatEEBase);
    f("WechatBase", WechatBase);
    f("SmsBase", SmsBase);
    f("CAFile", CAFile);
    f("ConnectTimeout", ConnectTimeout);
    f("Timeout", Timeout);
    f("WechatToken", WechatToken, service::config::kSecret);
  }
};

// What one imported workbook may cost; past a bound the import fails naming it.
struct TableDataConf {
  std::int64_t ImportMaxSheets = 32;
  std::int64_t ImportMaxRows = 100000;   // the highest row number, and the rows of all sheets together
  std::int64_t ImportMaxColumns = 1024;  // the last column a cell with text may stand in
  std::int64_t ImportMaxTextMB = 64;     // text held and read (a shared string counts at every use)
  std::int64_t ImportMaxInflatedMB = 512;
  template <class F>
  void Fields(F&& f) {
    f("ImportMaxSheets", ImportMaxSheets);
    f("ImportMaxRows", ImportMaxRows);
    f("ImportMaxColumns", ImportMaxColumns);
    f("ImportMaxTextMB", ImportMaxTextMB);
    f("ImportMaxInflatedMB", ImportMaxInflatedMB);
  }
};

// The background pools: short tasks (flow starts, publications), long runs
// (archive and clean runs, up to an hour each) and the realtime pushes
// (broker messages and subscription drains), each a number of threads over
// a bounded queue. QueueMB and RealtimeQueueMB bound the bytes the queued
// publications and broker messages hold, so a burst of large writes cannot
// pile them up.
struct BackgroundConf {
  std::int64_t Threads = 4;
  std::int64_t Queue = 1024;
  std::int64_t QueueMB = 256;
  std::int64_t LongThreads = 2;
  std::int64_t LongQueue = 1024;
  std::int64_t RealtimeThreads = 4;
  std::int64_t RealtimeQueue = 16384;
  std::int64_t RealtimeQueueMB = 256;
  template <class F>
  void Fields(F&& f) {
    f("Threads", Threads);
    f("Queue", Queue);
    f("QueueMB", QueueMB);
    f("LongThreads", LongThreads);
    f("LongQueue", LongQueue);
    f("RealtimeThreads", RealtimeThreads);
    f("RealtimeQueue", RealtimeQueue);
    f("RealtimeQueueMB", RealtimeQueueMB);
  }
};

// Downloads by a URL a client names: their size bound, the hosts that may
// resolve to loopback or inner addresses, and how many may run at once
// (each holds a request thread until it ends; past it an import is refused
// at once with 429).
struct FetchConf {
  std::int64_t MaxMB = 64;
  std::vector<std::string> AllowHosts;
  std::int64_t MaxConcurrent = 2;
  template <class F>
  void Fields(F&& f) {
    f("MaxMB", MaxMB);
    f("AllowHosts", AllowHosts);
    f("MaxConcurrent", MaxConcurrent);
  }
};

// What one unpacked archive may cost (packages, media archives, backups, symbols), counted
// on the bytes actually inflated; past a bound the unpack fails naming it.
struct ArchiveConf {
  std::int64_t MaxEntries = 100'000;
  std::int64_t MaxEntryMB = 1024;
  std::int64_t MaxTotalMB = 4096;
  template <class F>
  void Fields(F&& f) {
    f("MaxEntries", MaxEntries);
    f("MaxEntryMB", MaxEntryMB);
    f("MaxTotalMB", MaxTotalMB);
  }
};

// Bounds of backup archives: an upload's size (its unpack has the bounds of
// every unpack, Archive.*).
struct BackupLimitsConf {
  std::int64_t UploadMB = 16384;
  template <class F>
  void Fields(F&& f) {
    f("UploadMB", UploadMB);
  }
};

// Password hashes and verifies (logins, application tokens, user creates
// and password changes): each takes 64 MiB and a core for tens of
// milliseconds. At most Concurrent run at once (0: one per core), on
// threads of their own; Queue more wait (0: as many as Concurrent;
// negative: none), and one past both is refused at once (503). Their
// memory stays within Concurrent x 64 MiB.
struct PasswordsConf {
  std::int64_t Concurrent = 0;
  std::int64_t Queue = 0;
  template <class F>
  void Fields(F&& f) {
    f("Concurrent", Concurrent);
    f("Queue", Queue);
  }
};

struct Root {
  service::config::Config App;
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  std::int64_t MediaChunkMaxMB = 16384;  // the largest file a chunked upload may make
  std::string Backup;
  std::string Html;
  std::string SVG;
  std::string Warningkind;
  // Key and secret of the built-in application of the project "default".
  std::string DefaultAppKey;
  std::string DefaultAppSecret;
  OutsideConf Outside;
  TableDataConf TableData;
  BackgroundConf Background;
  FetchConf Fetch;
  ArchiveConf Archive;
  ScriptConf Script;
  BackupLimitsConf BackupLimits;
  PasswordsConf Passwords;

  bool IsDebugMode() const { return App.RunMode == "debug"; }

  template <class F>
  void Fields(F&& f) {
    f("App", App);
    f("FileServerType", FileServerType);
    f("FileServer", FileServer);
    f("MediaLibraryPath", MediaLibraryPath);
    f("SystemDefaultMediaLibrary", SystemDefaultMediaLibrary);
    f("SystemDefaultMediaLibraryMod", SystemDefaultMediaLibraryMod);
    f("UserFilesPath", UserFilesPath);
    f("MediaChunkMaxMB", MediaChunkMaxMB);
    f("Backup", Backup);
    f("Html", Html);
    f("SVG", SVG);
    f("Warningkind", Warningkind);
    f("DefaultAppKey", DefaultAppKey);
    f("DefaultAppSecret", DefaultAppSecret, service::config::kSecret);
    f("Outside", Outside);
    f("TableData", TableData);
    f("Background", Background);
    f("Fetch", Fetch);
    f("Archive", Archive);
    f("Script", Script);
    f("BackupLimits", BackupLimits);
    f("Passwords", Passwords);
  }
};

// The configuration of the process. Filled once by MustLoad on the main
// thread before any other thread starts; read without locks afterwards.
extern Root C;

// Loads the configuration at path (a file or a folder) into C, with the
// environment and, when `App.Etcd.Endpoints` is set, etcd as further sources.
// Only the first call in the process loads; later calls return at once. On
// failure one line goes to standard error and the process ends with status 1.
void MustLoad(const std::string& path);

// Prints C as indented JSON to standard output when `App.PrintConfig` is set,
// with its secrets masked.
void PrintWithJSON();

// Start-up refuses token settings that would leave tokens unsigned or never
// refreshed: an empty signing key while tokens are enabled, or a zero expiry.
errors::Result<void> CheckJWTAuth(const service::config::JWTAuthConf& c);

}  // namespace nb::internal::app::config
