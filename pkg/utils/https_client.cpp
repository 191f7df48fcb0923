/*
 * Builds a URL from base, path and encoded query, sends it through curlx and turns the outcome
 * into a reply or an error. Get and Post differ only in method and body; both end in call, which
 * checks the scheme, applies the options and maps the faults. No state changes between calls.
 */
#include "pkg/utils/https_client.h"

#include "service/util/curlx/curlx.h"

namespace nb::pkg::utils {

namespace {

std::string Join(std::string_view base, std::string_view path) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!path.empty() && path.front() != '/') url.push_back('/');
  url.append(path);
  return url;
}

}  // namespace

std::string HttpsClient::Escape(std::string_view s) { return service::util::curlx::Escape(s); }

std::string HttpsClient::EncodeQuery(const Params& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    // Testing out is enough to spot the first pair, since even an empty key and value leave "="
    // behind.
    if (!out.empty()) out.push_back('&');
    out += Escape(k);
    out.push_back('=');
    out += Escape(v);
  }
  return out;
}

errors::Result<HttpsReply> HttpsClient::Get(std::string_view base, std::string_view path, const Params& query) const {
  std::string url = Join(base, path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return call("GET", std::move(url), {}, {});
}

errors::Result<HttpsReply> HttpsClient::Post(std::string_view base, std::string_view path, const Params& query,
                                             std::string_view body, std::string_view contentType) const {
  std::string url = Join(base, path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return call("POST", std::move(url), body, contentType);
}

errors::Result<HttpsReply> HttpsClient::call(std::string_view method, std::string url, std::string_view body,
                                             std::string_view contentType) const {
  // The address without its query: the query may carry credentials.
  const std::string shown = url.substr(0, url.find('?'));
  if (!url.starts_with("https://")) return errors::Err(errors::Errorf(kMsgHttpsScheme, shown));
  service::util::curlx::Request r;
  r.Method = method;
  // From here on url is moved from; the error texts below rely on the copy in shown.
  r.Url = std::move(url);
  r.Body = body;
  if (!body.empty()) r.ContentType = contentType;
  r.Protocols = "https";
  r.CAFile = opt_.CAFile;
  r.ConnectTimeout = opt_.ConnectTimeout;
  r.Timeout = opt_.Timeout;
  r.MaxBody = opt_.MaxBody;
  service::util::curlx::Outcome o = service::util::curlx::Perform(r);
  // Only a missing or oversized answer becomes an error. A 404 or 500 arrives as Fault::None and
  // is left to the caller to judge.
  switch (o.Failed) {
    case service::util::curlx::Fault::None: break;
    case service::util::curlx::Fault::TooLarge:
      return errors::Err(errors::Errorf(kMsgHttpsTooLarge, shown, static_cast<std::int64_t>(opt_.MaxBody)));
    case service::util::curlx::Fault::Init:
    case service::util::curlx::Fault::Transfer: return errors::Err(errors::Errorf(kMsgHttpsFailed, shown, o.Why));
  }
  HttpsReply out;
  out.Status = o.Status;
  out.Body = std::move(o.Body);
  return out;
}

}  // namespace nb::pkg::utils
