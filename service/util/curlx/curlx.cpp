/*
 * Runs one HTTP GET or POST through a fresh libcurl handle and collects the reply in a bounded
 * buffer. Perform sets the handle's options, curl feeds the body to OnBody piece by piece, and the
 * shared Sink tells Perform afterwards whether the bound was hit. An HTTP error status is not a
 * fault: a 404 comes back with Failed None and Status 404. Escape stands apart and builds URL
 * parts.
 */
#include "service/util/curlx/curlx.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nb::service::util::curlx {

// Concurrent first callers wait in call_once until the one start has finished, so no handle is
// made against a half-started library.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool overflow = false;
};

size_t OnBody(char* p, size_t n, size_t m, void* out) {
  auto* s = static_cast<Sink*>(out);
  const size_t len = n * m;
  // A body of exactly max bytes still passes; the piece that would cross the bound is dropped
  // whole.
  if (s->body.size() + len > s->max) {
    s->overflow = true;
    return 0;  // ends the transfer
  }
  s->body.append(p, len);
  return len;
}

}  // namespace

Outcome Perform(const Request& r) {
  Outcome out;
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    out.Failed = Fault::Init;
    out.Why = "curl_easy_init";
    return out;
  }
  CURL* c = h.get();
  Sink sink;
  sink.max = r.MaxBody;
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, r.Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.Protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r.Protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.CAFile.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.ConnectTimeout.count()));
  if (r.Timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.Timeout->count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  std::string userpwd;
  if (!r.Username.empty()) {
    userpwd = r.Username + ":" + r.Password;
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
  }
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(nullptr, curl_slist_free_all);
  if (r.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // never a null pointer: curl would then read the body from standard input
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.Body.empty() ? "" : r.Body.data());
    // The view has no terminating zero and may hold zero bytes, so curl needs the length. It does
    // not copy the body either: r.Body must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
    if (!r.ContentType.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + std::string(r.ContentType)).c_str());
    // no "Expect: 100-continue" round trip
    headers = curl_slist_append(headers, "Expect:");
    // curl keeps only the pointer to the list, so hold must own it past curl_easy_perform.
    hold.reset(headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because OnBody's short count also makes curl report a write error, which
  // would read as Transfer.
  if (sink.overflow) {
    out.Failed = Fault::TooLarge;
    return out;
  }
  if (rc != CURLE_OK) {
    out.Failed = Fault::Transfer;
    out.Why = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.Status);
  out.Body = std::move(sink.body);
  return out;
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the shift within 0 to 15: a space, 0x20, becomes "%20", and each byte of a
  // UTF-8 character is encoded by itself.
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xf]);
    }
  }
  return out;
}

}  // namespace nb::service::util::curlx
