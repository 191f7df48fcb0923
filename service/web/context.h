#pragma once
// The request and reply of one HTTP exchange, independent of the server
// library. The server fills the request, runs the handler chain over the
// context and writes the reply it leaves behind.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::service::web {

// Header fields; names compare without case, order of insertion is kept.
class Headers {
 public:
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string path;       // URL path, percent-decoded
  std::string raw_query;  // text after "?"
  std::string body;
  std::string body_file;    // a spooled body's file (see BodySpool); "" when the body is in memory
  std::string remote_addr;  // "ip:port"
  Headers headers;
  std::uint64_t value_limit = 0;  // bytes a text value of the JSON body may hold; 0: any

  // First value of a query parameter ("" when absent), and presence.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryOpt(std::string_view name) const;
  const std::multimap<std::string, std::string>& QueryAll() const;

 private:
  mutable std::optional<std::multimap<std::string, std::string>> query_;
  mutable std::string parsed_from_;  // raw_query the cache was built from
};

// A reply body that the server streams from a file instead of body: the
// whole file, or length bytes from offset.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

class Context;

// Where a streamed reply's producer writes its body, piece by piece. Write
// returns once the piece is queued; it waits while the client has not yet
// taken what was queued before, so a slow reader slows the producer instead
// of filling memory. It fails once the client is gone (or the server stops):
// the producer should then stop.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual errors::Result<void> Write(std::string_view piece) = 0;
  // Anything written yet: the status and headers have gone out.
  virtual bool Started() const = 0;
};

// A reply body made while it is sent (chunked). The producer runs on a
// worker once the handler chain has ended; the chain's finishers do not run
// over such a reply (there is no body yet to rework). A producer that fails
// before its first write is answered by fail, as an ordinary reply; one that
// fails later breaks the transfer off without the last chunk, so the client
// sees a broken body, never a complete one. While pieces flow, the request
// deadline does not apply; each piece must leave within the server's
// stream_idle.
struct StreamBody {
  std::function<errors::Result<void>(StreamWriter&)> produce;
  std::function<void(Context&, const errors::ResponseError&)> fail;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;
  std::optional<FileBody> file;  // set by the static file handler
  std::shared_ptr<StreamBody> stream;  // set by Stream
};
using Handler = std::function<void(Context&)>;

// Marks a handler that waits on nothing (no store, Redis, peer, disk or lock
// held by others) and never calls Next: the server runs it on the
// connection's I/O thread while every handler before it ran there too. The
// first handler not marked, or a HandOff, moves the request to a worker for
// the rest of its chain. Unmarked handlers always run on a worker.
Handler NonBlocking(Handler h);
bool IsNonBlocking(const Handler& h);
// Hands the rest of a handler back to the server, from any thread, once the
// work it waited for has ended (see Context::Await).
using Resume = std::function<void(Handler rest)>;
// Answers a fault (exception) that escaped a handler; what is its text.
using FaultHandler = std::function<void(Context&, const std::string& what)>;
class WebSocketOffer;

// Localised text of an error code in the request's language, "" when none.
using Localizer = std::function<std::string(std::int64_t code, const std::optional<json::Value>& data)>;

class Context {
 public:
  Request req;
  Response res;
  logger::Context ctx;     // trace id, tag, ... for the log records of this request
  Localizer localize;      // set by the language middleware
  std::string full_path;   // route pattern that matched, "" for no route
  std::vector<std::pair<std::string, std::string>> params;  // path parameters

  // Set by the server on a WebSocket handshake it can take (see websocket.h).
  std::shared_ptr<WebSocketOffer> websocket;

  std::string Param(std::string_view name) const;

  // Handler chain (middlewares then the route's handler), owned by the context.
  void SetHandlers(std::vector<Handler> hs);
  // A chain that outlives the context (the engine's). The first checks
  // handlers are the checks that run on the request header, before the body
  // is read (RunChecks); the rest runs with RunRest.
  void UseHandlers(const std::vector<Handler>& hs, std::size_t checks);
  void RunChecks();
  // The handlers after the checks (unless aborted), then the finishers.
  void RunRest();
  void Next();

  // Set by the server while it runs the chain on an I/O thread: RunChecks
  // and RunRest then stop before the first handler not marked NonBlocking,
  // or at a HandOff, and HandedOff() tells; the same call again, off the
  // I/O thread, goes on from there.
  void SetOnIoThread(bool on) { io_thread_ = on; }
  bool OnIoThread() const { return io_thread_; }
  // For a non-blocking handler that finds it must wait after all (a token
  // to look up): it returns at once, having changed nothing, and runs again
  // from its start on a worker. Does nothing off the I/O thread.
  void HandOff() {
    if (io_thread_) handed_off_ = true;
  }
  bool HandedOff() const { return handed_off_; }
  // For a route's handler (not a check) that waits on work of other
  // threads (a password verify): it returns at once after this call, and the request
  // holds no worker meanwhile. Once the handler returned, the server calls
  // start with a Resume, which the work calls once, when it has ended,
  // with the rest of the handler; that rest runs on a worker, and may wait
  // again. The chain's finishers run after the last rest.
  void Await(std::function<void(Resume)> start) { awaiting_ = std::move(start); }
  // The start set by Await, taken (empty when the chain did not wait).
  std::function<void(Resume)> TakeAwait() { return std::exchange(awaiting_, nullptr); }
  // Runs the rest of a handler that waited, then, unless it waits again,
  // the finishers.
  void RunResumed(const Handler& rest);
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Faults of the handlers that run after this call go to f, which answers
  // them; the chain ends there.
  void OnFault(FaultHandler f) { on_fault_ = std::move(f); }
  // Runs once the chain has ended (latest registered first), to rework the reply.
  void OnFinish(Handler h) { finishers_.push_back(std::move(h)); }

  // Request-scoped values for middlewares and handlers.
  void Set(const std::string& key, std::any v) { keys_[key] = std::move(v); }
  template <class T>
  const T* Get(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  const std::vector<Handler>& chain() const { return borrowed_ ? *borrowed_ : own_; }
  void call(const Handler& h);
  void run();  // the handlers from index_ to end_
  void finish();  // the finishers, once the chain has ended

  std::vector<Handler> own_;
  const std::vector<Handler>* borrowed_ = nullptr;
  std::size_t checks_ = 0;
  long index_ = -1;
  long end_ = 0;
  bool aborted_ = false;
  bool io_thread_ = false;
  bool handed_off_ = false;  // the chain stopped at index_, for a worker to go on
  bool in_rest_ = false;     // RunRest has begun
  std::function<void(Resume)> awaiting_;  // set by Await, taken by the server
  FaultHandler on_fault_;
  std::vector<Handler> finishers_;
  std::map<std::string, std::any> keys_;
};

// Answers the request with a streamed body (status and headers as the
// reply holds them) and ends the chain.
void Stream(Context& c, StreamBody body);

// The elements of a comma-separated header value, blanks around them trimmed,
// empty ones left out ("a, b,,c" → a, b, c).
std::vector<std::string_view> HeaderTokens(std::string_view value);

// Splits "a=1&b=x%20y" into decoded pairs.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw);
std::string PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace nb::service::web
