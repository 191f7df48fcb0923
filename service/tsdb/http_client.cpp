/*
 * Sends one libcurl request per call and turns its outcome into a reply or an error. The scheme
 * and time limit are checked first, so a refused call never reaches libcurl. The client's options
 * are only read, and the request is built locally.
 */
#include "service/tsdb/http_client.h"

#include "service/util/curlx/curlx.h"

namespace nb::service::tsdb {

std::string HttpClient::Escape(std::string_view s) { return util::curlx::Escape(s); }

errors::Result<HttpReply> HttpClient::Do(std::string_view method, const std::string& url, std::string_view body,
                                         std::string_view contentType,
                                         std::optional<std::chrono::milliseconds> limit) const {
  const std::string shown = url.substr(0, url.find('?'));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return errors::Err(errors::Errorf(kMsgHttpScheme, shown));
  // Influx::limit gives 0 for a deadline already past, which fails here.
  if (limit && limit->count() <= 0)
    return errors::Err(errors::Errorf(kMsgHttpFailed, shown, "context deadline exceeded"));
  util::curlx::Request r;
  r.Method = method;
  r.Url = url;
  r.Body = body;
  r.ContentType = contentType;
  r.Username = opt_.Username;
  r.Password = opt_.Password;
  r.ConnectTimeout = opt_.ConnectTimeout;
  r.Timeout = limit;
  r.MaxBody = opt_.MaxBody;
  util::curlx::Outcome o = util::curlx::Perform(r);
  switch (o.Failed) {
    case util::curlx::Fault::None: break;
    case util::curlx::Fault::TooLarge:
      return errors::Err(errors::Errorf(kMsgHttpTooLarge, shown, static_cast<std::int64_t>(opt_.MaxBody)));
    case util::curlx::Fault::Init:
    case util::curlx::Fault::Transfer: return errors::Err(errors::Errorf(kMsgHttpFailed, shown, o.Why));
  }
  HttpReply out;
  out.Status = o.Status;
  out.Body = std::move(o.Body);
  return out;
}

}  // namespace nb::service::tsdb
