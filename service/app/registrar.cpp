/*
 * Publishes service instances in etcd as JSON values under keys made of namespace, name and ID,
 * bound to one shared lease. A registry keeps the entries it has written; when the lease is lost,
 * a callback wakes its worker thread, which takes a new lease and writes them all again. One mutex
 * guards the lease and entries, another the signals to the worker, and the worker lets go of the
 * second before taking the first. The registrar on top also publishes an instance for each
 * configured outside host. Helpers build the IDs and take endpoints apart.
 */
#include "service/app/registrar.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <random>

#include "json/text.h"
#include "logger/logger.h"
#include "service/etcd/etcd.h"

namespace nb::service::app {

using Steady = std::chrono::steady_clock;

namespace {

// Lets several calls share one deadline. The result is at least 1 ms, so a call made 5 ms too late
// gets 1 and not -5.
Millis Left(Steady::time_point deadline) {
  auto d = std::chrono::duration_cast<Millis>(deadline - Steady::now());
  return std::max(d, Millis(1));
}

// Each thread has its own generator, seeded once from two 32-bit draws, so no lock is needed.
std::uint64_t RandomU64() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen();
}

std::string FormatUUID(const unsigned char b[16]) {
  // 32 hex digits, 4 dashes and the closing zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Hosts that mean listening on all interfaces, which other machines cannot use to connect.
bool Unspecified(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]"; }

// The first IPv4 address of an interface that is up and not the loopback.
std::string MachineAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  for (auto* p = list; p && found.empty(); p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found.empty() ? "127.0.0.1" : found;
}

}  // namespace

// ---------------------------------------------------------------- instance

void ServiceInstance::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id");
  w.String(ID);
  w.Key("name");
  w.String(Name);
  w.Key("version");
  w.String(Version);
  w.Key("metadata");
  w.BeginObject();
  for (const auto& [k, v] : Metadata) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.Key("endpoints");
  w.BeginArray();
  for (const auto& e : Endpoints) w.String(e);
  w.EndArray();
  w.EndObject();
}

std::string InstanceKey(const ServiceInstance& ins) {
  return errors::Sprintf("%s/%s/%s", kRegistryNamespace, ins.Name, ins.ID);
}

// Builds a version 1 UUID from the time, a clock sequence and a node. The last two are random and
// fixed for the life of the process.
std::string NewTimeUUID() {
  // 100-ns intervals since 1582-10-15, strictly increasing within the process.
  static std::mutex mu;
  static std::uint64_t last = 0;
  static const std::uint16_t clock_seq = static_cast<std::uint16_t>(RandomU64() & 0x3fff);
  static const std::uint64_t node = (RandomU64() & 0xffffffffffffULL) | 0x010000000000ULL;  // multicast bit: not a MAC
  std::uint64_t ts;
  {
    std::lock_guard lk(mu);
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    ts = static_cast<std::uint64_t>(now / 100) + 0x01B21DD213814000ULL;
    // Two calls in the same 100 ns, or a clock set back, would repeat a value; stepping one past
    // the last keeps them rising.
    if (ts <= last) ts = last + 1;
    last = ts;
  }
  unsigned char b[16];
  const std::uint32_t time_low = static_cast<std::uint32_t>(ts & 0xffffffff);
  const std::uint16_t time_mid = static_cast<std::uint16_t>((ts >> 32) & 0xffff);
  // Keeps the top 12 bits of the time and puts version 1 in the high four: 0x01f0 becomes 0x11f0.
  const std::uint16_t time_hi = static_cast<std::uint16_t>(((ts >> 48) & 0x0fff) | 0x1000);
  b[0] = time_low >> 24, b[1] = time_low >> 16, b[2] = time_low >> 8, b[3] = time_low;
  b[4] = time_mid >> 8, b[5] = time_mid;
  b[6] = time_hi >> 8, b[7] = time_hi;
  // The top two bits are the variant, 10, so a high byte of 0x3f becomes 0xbf.
  b[8] = static_cast<unsigned char>(((clock_seq >> 8) & 0x3f) | 0x80);
  b[9] = static_cast<unsigned char>(clock_seq);
  for (int i = 0; i < 6; ++i) b[10 + i] = static_cast<unsigned char>(node >> (8 * (5 - i)));
  return FormatUUID(b);
}

std::string NewRandomUUID() {
  unsigned char b[16];
  std::uint64_t hi = RandomU64(), lo = RandomU64();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(lo >> (8 * i));
  }
  // Version 4 goes into the high four bits, so 0xab becomes 0x4b; the next line sets the variant,
  // turning 0xff into 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return FormatUUID(b);
}

// A colon in the host marks an IPv6 address, which needs brackets to set off the port: ::1 and 80
// give [::1]:80. The host is expected without brackets.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string EndpointURL(const std::string& scheme, const std::string& host, std::int64_t port) {
  std::string h = Unspecified(host) ? MachineAddress() : host;
  return scheme + "://" + JoinHostPort(h, std::to_string(port));
}

ServiceInstance NewInstance(const config::Config& conf, std::vector<std::string> endpoints) {
  // The version is left empty. The time-based ID is new on each call, so a restarted service gets
  // a new key.
  return ServiceInstance{NewTimeUUID(), conf.ServerName, "", conf.Server.Metadata, std::move(endpoints)};
}

// Cuts the URL from the outside in. If u@[::1]:9000/x follows the scheme, the path goes first,
// then the user part, leaving host ::1 without brackets and port 9000.
errors::Result<EndpointParts> ParseEndpoint(const std::string& url) {
  EndpointParts parts;
  auto sep = url.find("://");
  if (sep == std::string::npos) {
    // A bare path has no scheme and no port; "host:port" is not a URL.
    if (url.find(':') != std::string::npos) return errors::Err(errors::Errorf("invalid endpoint %q", url));
    return parts;
  }
  parts.scheme = url.substr(0, sep);
  bool ok = !parts.scheme.empty() && std::isalpha(static_cast<unsigned char>(parts.scheme[0]));
  for (char c : parts.scheme) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  if (!ok) return errors::Err(errors::Errorf("invalid scheme in endpoint %q", url));
  parts.scheme = text::ToLower(parts.scheme);
  std::string auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last @ counts, so one inside the user part does not end it early.
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string rest;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return errors::Err(errors::Errorf("missing ']' in endpoint %q", url));
    parts.host = auth.substr(1, close - 1);
    rest = auth.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return errors::Err(errors::Errorf("invalid port in endpoint %q", url));
  } else {
    auto colon = auth.rfind(':');
    // Without a colon this takes the whole string, as colon is then npos, and rest stays empty.
    parts.host = auth.substr(0, colon);
    if (colon != std::string::npos) rest = auth.substr(colon);
  }
  if (!rest.empty()) {
    // Drops the leading colon. A colon with nothing after it gives an empty port, which is
    // accepted.
    parts.port = rest.substr(1);
    for (char c : parts.port)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return errors::Err(errors::Errorf("invalid port %q in endpoint %q", parts.port, url));
  }
  return parts;
}

// ---------------------------------------------------------------- registry

Registry::Registry(std::shared_ptr<etcd::Client> client) : Registry(std::move(client), Options{}) {}

Registry::Registry(std::shared_ptr<etcd::Client> client, Options opt) : client_(std::move(client)), opt_(opt) {
  // Started in the body, when all members the thread uses have been initialised.
  worker_ = std::thread([this] { Worker(); });
}

Registry::~Registry() { Close(); }

std::int64_t Registry::LeaseID() const {
  std::lock_guard lk(op_mu_);
  return lease_;
}

bool Registry::KeepingAlive() const {
  std::lock_guard lk(op_mu_);
  return keeper_ && keeper_->Alive();
}

// With op_mu_ held. Makes a new lease when there is none alive, writes every
// entry again under it and starts its keeper.
errors::Result<void> Registry::EnsureLease(Steady::time_point deadline) {
  if (lease_ != 0 && keeper_ && keeper_->Alive()) return {};
  // The old keeper is stopped before a new lease is asked for, so two never run at once.
  if (keeper_) {
    keeper_->Stop();
    keeper_.reset();
  }
  auto lease = client_->Grant(opt_.ttl, Left(deadline));
  NB_TRY(lease);
  for (const auto& [key, value] : entries_) {
    NB_TRY(client_->Put(key, value, *lease, Left(deadline)));
  }
  const std::int64_t id = *lease;
  // The callback carries its lease's number and only signals the worker, without taking op_mu_,
  // which is held here.
  auto keeper = client_->KeepAlive(id, [this, id] { OnLost(id); });
  NB_TRY(keeper);
  // Set only after every step succeeded. A failure above leaves keeper_ empty, so the next call
  // starts over with a fresh lease.
  keeper_ = *keeper;
  lease_ = id;
  return {};
}

errors::Result<void> Registry::Register(const ServiceInstance& ins, Millis timeout) {
  auto deadline = Steady::now() + timeout;
  auto value = json::Marshal(ins);
  NB_TRY(value);
  const std::string key = InstanceKey(ins);
  {
    std::lock_guard sl(sig_mu_);
    if (closing_) return errors::Err(errors::New("registry is closed"));
  }
  std::lock_guard lk(op_mu_);
  NB_TRY(EnsureLease(deadline));
  NB_TRY(client_->Put(key, *value, lease_, Left(deadline)));
  // Remembered only after the write succeeded, so a registration reported as failed is not brought
  // back with a later lease.
  entries_[key] = *value;
  return {};
}

errors::Result<void> Registry::Deregister(const ServiceInstance& ins, Millis timeout) {
  const std::string key = InstanceKey(ins);
  std::lock_guard lk(op_mu_);
  // Erased before the delete, so that even if etcd cannot be reached a later lease does not write
  // the key again.
  entries_.erase(key);
  auto r = client_->Delete(key, timeout);
  NB_TRY(r);
  return {};
}

void Registry::OnLost(std::int64_t lease) {
  std::lock_guard sl(sig_mu_);
  // A later loss replaces one not yet seen; the worker uses the number only for its log.
  lost_lease_ = lease;
  sig_cv_.notify_all();
}

void Registry::Worker() {
  std::unique_lock sl(sig_mu_);
  for (;;) {
    sig_cv_.wait(sl, [&] { return closing_ || lost_lease_ != 0; });
    if (closing_) return;
    const std::int64_t lost = lost_lease_;
    // Cleared before the work begins, so a loss during it is kept and wakes the loop again.
    lost_lease_ = 0;
    sl.unlock();
    logger::Errorf("service registry lease %d lost, registering again", lost);
    for (int attempt = 0;; ++attempt) {
      errors::Result<void> r;
      {
        std::lock_guard lk(op_mu_);
        r = EnsureLease(Steady::now() + opt_.try_timeout);
      }
      if (r) break;
      // Random pick of 1, 2, 4, ... seconds, the choice widening with each failure.
      const int widest = std::min(attempt, 6);
      // The first failure always waits 1 s, the third 1, 2 or 4 s, and from the seventh on up to
      // 64 s. The random choice spreads out instances that lost etcd together.
      const auto pause = std::chrono::seconds(std::int64_t{1} << (RandomU64() % (widest + 1)));
      logger::Errorf("service registration failed, next try in %d s: %s", static_cast<std::int64_t>(pause.count()),
                     r.error().Error());
      sl.lock();
      // Waits on the same condition as Close signals, so closing cuts the pause short and ends the
      // thread.
      if (opt_.clock->WaitFor(sl, sig_cv_, pause, [&] { return closing_; })) return;
      sl.unlock();
    }
    sl.lock();
  }
}

void Registry::Close() {
  {
    std::lock_guard sl(sig_mu_);
    closing_ = true;
    sig_cv_.notify_all();
  }
  // Joined before op_mu_ is taken, since the worker may need that lock to finish. A thread cannot
  // join itself, hence the check. A second Close finds nothing to join or stop.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  std::lock_guard lk(op_mu_);
  if (keeper_) {
    keeper_->Stop();
    keeper_.reset();
  }
}

// ---------------------------------------------------------------- registrar

errors::Result<void> Registrar::Register(const ServiceInstance& ins, Millis timeout) {
  auto deadline = Steady::now() + timeout;
  NB_TRY(registry_->Register(ins, Left(deadline)));
  std::string http_port, grpc_port;
  for (const auto& e : ins.Endpoints) {
    auto p = ParseEndpoint(e);
    NB_TRY(p);
    if (p->scheme == "http" || p->scheme == "https") {
      // The last endpoint of a kind wins. http and https share one port variable.
      http_port = p->port;
    } else if (p->scheme == "grpc") {
      grpc_port = p->port;
    }
  }
  for (const auto& ep : endpoints_) {
    if (ep.Host.empty()) continue;
    // Each outside host gets its own ID and so its own key. Host edge with http port 8000 is
    // published as edge:8000; without any known port its endpoint list is empty.
    ServiceInstance extra{NewRandomUUID(), ins.Name, ins.Version, ep.Metadata, {}};
    if (!http_port.empty()) extra.Endpoints.push_back("http://" + JoinHostPort(ep.Host, http_port));
    if (!grpc_port.empty()) extra.Endpoints.push_back("grpc://" + JoinHostPort(ep.Host, grpc_port));
    NB_TRY(registry_->Register(extra, Left(deadline)));
  }
  return {};
}

errors::Result<void> Registrar::Deregister(const ServiceInstance& ins, Millis timeout) {
  auto r = registry_->Deregister(ins, timeout);
  // Closed even when the delete failed. The extra instances are not deleted by key; they go when
  // the lease, no longer kept alive, runs out.
  registry_->Close();
  return r;
}

std::shared_ptr<Registrar> NewRegistrar(std::shared_ptr<Registry> registry,
                                        std::vector<config::EndpointConf> endpoints) {
  return std::make_shared<Registrar>(std::move(registry), std::move(endpoints));
}

}  // namespace nb::service::app
