#pragma once
// One libcurl transfer with a bounded reply body: the plumbing every HTTP
// client of the service shares (global init, handle, reply sink, headers).
// Each client checks its own address rules and words its own errors from
// the outcome. Safe for concurrent use: every call has its own handle.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nb::service::util::curlx {

struct Request {
  std::string_view Method = "GET";  // "GET" or "POST"
  std::string Url;
  std::string_view Body;         // POST only
  std::string_view ContentType;  // sent when not empty (POST only)
  const char* Protocols = "http,https";  // allowed schemes, also for redirects
  std::string CAFile;                    // empty: the system's trust store
  std::string Username, Password;        // basic authentication when Username is set
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::optional<std::chrono::milliseconds> Timeout;  // none: no limit on the whole call
  std::size_t MaxBody = std::size_t{4} << 20;
};

enum class Fault { None, Init, TooLarge, Transfer };

struct Outcome {
  Fault Failed = Fault::None;
  std::string Why;  // curl's words when the transfer failed
  long Status = 0;
  std::string Body;
};

Outcome Perform(const Request& r);

// libcurl's process-wide start, once; every client calls it before its first
// handle (Perform does).
void GlobalInit();

// RFC 3986 percent-encoding: only A-Z, a-z, 0-9, "-", "_", ".", "~" stay.
std::string Escape(std::string_view s);

}  // namespace nb::service::util::curlx
