/*
 * Downloads one http or https URL into memory under limits on address, size, time and number at
 * once. Fetch parses the URL, settles the time left and takes a slot, all before a connection is
 * opened, then runs a single curl transfer. The callbacks on_connected, on_header and on_body
 * share one Transfer on Fetch's stack, and Fetch reads its flags first when curl returns, since
 * curl's own code cannot tell a refusal or an overflow from other failures as precisely.
 */
#include "service/util/curlx/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "service/util/curlx/curlx.h"

namespace nb::service::util::curlx {

namespace {

// Reads four bytes in network order, the form inet_pton writes.
bool public_v4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;        // unspecified, private, loopback
  if (a[0] == 169 && a[1] == 254) return false;                    // link-local
  // The mask keeps the upper half of the second byte, so 16 to 31 match: 31 & 0xf0 is 16, while 32
  // & 0xf0 is 32 and passes.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;            // private
  if (a[0] == 192 && a[1] == 168) return false;                    // private
  if ((a[0] & 0xf0) == 224) return false;                          // multicast
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

bool public_v6(const unsigned char* a) {
  static constexpr std::array<unsigned char, 10> zeros{};
  bool lead_zero = std::memcmp(a, zeros.data(), zeros.size()) == 0;
  if (lead_zero && a[10] == 0xff && a[11] == 0xff) return public_v4(a + 12);  // IPv4 inside IPv6
  if (lead_zero && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1)
    return false;                                     // unspecified, loopback
  if ((a[0] & 0xfe) == 0xfc) return false;            // unique local
  // The top two bits of the second byte are compared, which covers fe80 to febf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  if (a[0] == 0xff) return false;                     // multicast
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// State of one transfer, written by the callbacks during curl_easy_perform and read by Fetch after
// it. The rules pointer is borrowed and must outlive the transfer.
struct Transfer {
  const FetchRules* rules = nullptr;
  bool allowed_host = false;
  bool refused = false;
  std::string refused_ip;
  std::string body;
  bool overflow = false;
  std::string status_line;
};

size_t on_body(char* p, size_t n, size_t m, void* out) {
  auto* t = static_cast<Transfer*>(out);
  const size_t len = n * m;
  // Counts the bytes that really arrive, so a reply that declares no length is bounded too.
  if (t->body.size() + len > t->rules->MaxBytes) {
    t->overflow = true;
    return 0;
  }
  t->body.append(p, len);
  return len;
}

size_t on_header(char* p, size_t n, size_t m, void* out) {
  auto* t = static_cast<Transfer*>(out);
  std::string_view line(p, n * m);
  // curl calls this once per header line. A later status line replaces an earlier one, so after an
  // interim 1xx answer the final status is the one kept.
  if (line.starts_with("HTTP/")) t->status_line = std::string(line);
  return n * m;
}

// Runs once connected, before the request is sent.
int on_connected(void* out, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(out);
  // Judges the address curl is connected to rather than a separate lookup of the name, so the
  // verdict holds for this very connection.
  if (t->allowed_host || PublicAddress(primary_ip)) return CURL_PREREQFUNC_OK;
  t->refused = true;
  t->refused_ip = primary_ip;
  return CURL_PREREQFUNC_ABORT;
}

// "HTTP/1.1 404 Not Found\r\n" → "404 Not Found".
std::string status_text(const std::string& line) {
  // Without a space there is no status part; the empty result makes Fetch fall back to the number.
  auto sp = line.find(' ');
  if (sp == std::string::npos) return {};
  std::string s = line.substr(sp + 1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool PublicAddress(std::string_view ip) {
  // inet_pton needs a terminating zero, which a view does not promise.
  std::string text(ip);
  unsigned char a[16];
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) return public_v4(a);
  if (::inet_pton(AF_INET6, text.c_str(), a) == 1) return public_v6(a);
  return false;
}

// The count rises under the lock and falls when the Held goes. Moving a Held empties its source,
// so a slot is given back once; the FetchSlots must outlive it.
std::optional<FetchSlots::Held> FetchSlots::TryTake() {
  std::lock_guard lk(mu_);
  if (taken_ >= limit_) return std::nullopt;
  ++taken_;
  return Held(this);
}

void FetchSlots::give_back() {
  std::lock_guard lk(mu_);
  --taken_;
}

Fetched Fetch(const std::string& url, const FetchRules& rules, FetchDeadline deadline) {
  Fetched out;
  GlobalInit();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  // Either part may have been read before the other failed, so both pointers are freed here;
  // curl_free accepts null.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(scheme);
    curl_free(host);
    out.Failed = FetchFault::Refused;
    out.Why = "not a URL";
    return out;
  }
  std::string s = lower(scheme), h = lower(host);
  curl_free(scheme);
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) port = nullptr;
  std::string p = port ? port : "";
  curl_free(port);
  if (s != "http" && s != "https") {
    out.Failed = FetchFault::Refused;
    out.Why = "scheme " + s;
    return out;
  }
  // An IPv6 host comes in brackets: "[::1]" is compared as "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);

  // the whole download and its connection end by the deadline
  using std::chrono::milliseconds;
  milliseconds timeout = rules.Timeout, connect = rules.ConnectTimeout;
  if (deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none. A zero must not
    // reach curl, where it would mean no time limit.
    if (left.count() <= 0) {
      out.Failed = FetchFault::Transfer;
      out.Why = "deadline exceeded";
      return out;
    }
    // With the default rules and 300 ms left, both limits become 300 ms.
    timeout = std::min(timeout, left);
    connect = std::min(connect, left);
  }
  // Held until Fetch returns, so every exit below gives the slot back. Being declared before the
  // handle, it is released after the handle's cleanup.
  std::optional<FetchSlots::Held> slot = rules.Slots ? rules.Slots->TryTake() : std::nullopt;
  if (rules.Slots && !slot) {
    out.Failed = FetchFault::Busy;
    out.Why = "every download slot is taken";
    return out;
  }

  Transfer t;
  t.rules = &rules;
  for (const auto& a : rules.AllowHosts) {
    std::string allowed = lower(a);
    // An entry without a port allows the host on any port; the last form is an IPv6 address with
    // its port.
    if (allowed == h || allowed == h + ":" + p || allowed == "[" + h + "]:" + p) t.allowed_host = true;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    out.Failed = FetchFault::Transfer;
    out.Why = "curl_easy_init";
    return out;
  }
  CURL* c = handle.get();
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // allowed_host was worked out for this URL's host alone; following a redirect would carry that
  // permission over to another host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Through a proxy, on_connected would see the proxy's address instead of the host's.
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy named by the environment
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!rules.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, rules.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Ends a reply early when its declared length is already past the bound; on_body covers the
  // rest.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(rules.MaxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  // A refusal also leaves rc as an aborted transfer, so it is told apart here before rc is looked
  // at.
  if (t.refused) {
    out.Failed = FetchFault::Refused;
    out.Why = "address " + t.refused_ip;
    return out;
  }
  if (t.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    out.Failed = FetchFault::TooLarge;
    return out;
  }
  if (rc != CURLE_OK) {
    out.Failed = FetchFault::Transfer;
    // The buffer stays empty when curl has no detailed message; the general text for the code then
    // stands in.
    out.Why = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.Status);
  out.StatusText = status_text(t.status_line);
  if (out.StatusText.empty()) out.StatusText = std::to_string(out.Status);
  out.Body = std::move(t.body);
  return out;
}

}  // namespace nb::service::util::curlx
