#pragma once
// Downloads by a URL that a client names (online imports). Only http and
// https; no redirects (a redirect is answered as its status); no proxy from
// the environment; the address actually connected must be a public one
// unless the URL's host is allowed by name, checked after the connection
// and before anything is sent, so a name that resolves to an inner address
// is refused as that address.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nb::service::util::curlx {

struct FetchRules {
  std::size_t MaxBytes = std::size_t{64} << 20;
  // Hosts ("name" or "name:port", letter case ignored) that may resolve to
  // inner addresses.
  std::vector<std::string> AllowHosts;
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds Timeout{60'000};  // the whole download
  std::string CAFile;                         // empty: the system's trust store
};

enum class FetchFault { None, Refused, TooLarge, Transfer };

struct Fetched {
  FetchFault Failed = FetchFault::None;
  std::string Why;  // curl's words when the transfer failed, the refusal's reason
  long Status = 0;
  std::string StatusText;  // as the peer sent it: "404 Not Found"
  std::string Body;
};

// A GET of url within rules.
Fetched Fetch(const std::string& url, const FetchRules& rules);

// An address that is none of loopback, private, link-local, multicast or
// unspecified (IPv4, IPv6, and IPv4 inside IPv6). Text that is no address is not public.
bool PublicAddress(std::string_view ip);

}  // namespace nb::service::util::curlx
