#pragma once
// Downloads by a URL that a client names (online imports). Only http and
// https; no redirects (a redirect is answered as its status); no proxy from
// the environment; the address actually connected must be a public one
// unless the URL's host is allowed by name, checked after the connection
// and before anything is sent, so a name that resolves to an inner address
// is refused as that address.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb::service::util::curlx {

// How many downloads may run at once, shared by every road that downloads:
// a URL that never answers holds a request's thread until its deadline, so
// the count of such threads is bounded here.
class FetchSlots {
 public:
  explicit FetchSlots(std::size_t limit) : limit_(limit) {}
  // A taken slot, given back when it goes.
  class Held {
   public:
    explicit Held(FetchSlots* of) : of_(of) {}
    Held(Held&& o) noexcept : of_(std::exchange(o.of_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (of_) of_->give_back();
    }

   private:
    FetchSlots* of_;
  };
  // A slot, or none at once when all are taken (the caller is not made to wait).
  std::optional<Held> TryTake();
  std::size_t Limit() const { return limit_; }

 private:
  void give_back();
  std::mutex mu_;
  std::size_t limit_, taken_ = 0;
};

struct FetchRules {
  std::size_t MaxBytes = std::size_t{64} << 20;
  // Hosts ("name" or "name:port", letter case ignored) that may resolve to
  // inner addresses.
  std::vector<std::string> AllowHosts;
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds Timeout{60'000};  // the whole download
  std::string CAFile;                         // empty: the system's trust store
  // The bound on downloads at once; none: unbounded.
  std::shared_ptr<FetchSlots> Slots;
};

// Busy: every slot was taken, nothing was fetched.
enum class FetchFault { None, Refused, TooLarge, Transfer, Busy };

struct Fetched {
  FetchFault Failed = FetchFault::None;
  std::string Why;  // curl's words when the transfer failed, the refusal's reason
  long Status = 0;
  std::string StatusText;  // as the peer sent it: "404 Not Found"
  std::string Body;
};

using FetchDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A GET of url within rules, ended by the deadline when that comes before
// the rules' time limits (a deadline already past fetches nothing).
Fetched Fetch(const std::string& url, const FetchRules& rules, FetchDeadline deadline = std::nullopt);

// An address that is none of loopback, private, link-local, multicast or
// unspecified (IPv4, IPv6, and IPv4 inside IPv6). Text that is no address is not public.
bool PublicAddress(std::string_view ip);

}  // namespace nb::service::util::curlx
