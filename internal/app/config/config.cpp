/*
 * Fills the process-wide C and reports on it. MustLoad runs Load under a once flag; Load reads the
 * file into C, logs it masked, then scans again with the etcd settings just read and logs the
 * merged result. An error from either scan ends the process through Fail. PrintWithJSON reads C,
 * so it belongs after MustLoad, while CheckJWTAuth looks only at its argument.
 */
#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/config/loader.h"
#include "service/config/render.h"

namespace nb::internal::app::config {

Root C;

namespace {

std::once_flag g_load_once;

// One line with the date and time in front, then the process ends.
[[noreturn]] void Fail(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  // _Exit runs no atexit handlers and need not flush streams, so buffered output has to go out
  // here.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Load(const std::string& path) {
  if (auto r = service::config::ScanFile(path, C); !r) Fail(r.error().Error());
  std::fprintf(stderr, "文件配置: %s\n", service::config::RenderMasked(C).c_str());
  const auto& etcd = C.App.Etcd;
  if (auto r = service::config::Scan(path, C.App.EtcdConfig, etcd.Endpoints, etcd.DialTimeout, etcd.Username,
                                     etcd.Password, C);
      !r) {
    Fail(r.error().Error());
  }
  std::fprintf(stderr, "合并配置: %s\n", service::config::RenderMasked(C).c_str());
  std::fflush(stderr);
}

}  // namespace

void MustLoad(const std::string& path) {
  std::call_once(g_load_once, [&] { Load(path); });
}

void PrintWithJSON() {
  if (!C.App.PrintConfig) return;
  auto text = service::config::MarshalMasked(C);
  if (!text) {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().Error()).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string out = json::Indent(*text, "", " ");
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

errors::Result<void> CheckJWTAuth(const service::config::JWTAuthConf& c) {
  if (c.Enable && c.SigningKey.empty()) {
    return errors::Err(errors::New("JWTAuth.Enable 已开启但 JWTAuth.SigningKey 为空，请设置签名密钥"));
  }
  // Checked even while tokens are disabled: Enable false with Expired 0 is still refused, and so
  // is a negative value.
  if (c.Expired <= 0) return errors::Err(errors::New("JWTAuth.Expired 必须大于 0"));
  return {};
}

}  // namespace nb::internal::app::config
