/*
 * Runs a small HTTP or HTTPS server inside the test process: the constructor binds a loopback port
 * and starts a thread, and from then on each connection gives one recorded request and one answer.
 * An accepted socket goes from accept() to serve(), which does the TLS handshake when there is
 * one, and on to exchange(), which parses the request and calls the handler. The test thread and
 * the server thread share only the recorded requests and the handler, both under one mutex. A
 * TestCA must have written its files before a TLS server is built from it.
 */
#pragma once
// For tests: a local HTTPS server standing in for an outside service. Its
// certificate is issued at set-up by a test CA made with the openssl tool
// (CAFile() is what clients trust); every request is recorded and answered
// by the test's handler. One connection at a time, on its own thread.

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nb::tests::support {

struct FakeRequest {
  std::string method, path;
  std::map<std::string, std::string> query;  // decoded
  std::string rawQuery;                      // as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A query parameter, "" when absent.
  std::string Q(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? "" : it->second;
  }
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Percent-decoding of one query component ("+" stays "+": the clients under
// test encode blanks as %20).
inline std::string FakeUnescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two more characters after the "%": in "%20" i is 0 and 2 < 3, so one blank comes out,
    // while a "%2" at the end of the text is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The test CA and a server certificate for 127.0.0.1 and localhost.
struct TestCA {
  std::filesystem::path dir;
  bool ok = false;
  explicit TestCA(const std::filesystem::path& where) : dir(where) {
    // The command below begins with a cd into this directory, so it has to exist first.
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // -nodes leaves the keys without a passphrase, so neither openssl nor the server has to ask
    // for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string q = " >/dev/null 2>&1";
    std::string ext = d + "/ext.cnf";
    // The order matters: the CA comes first, then the server's signing request, then the
    // certificate the CA issues for it. The "&&" links stop at the first step that fails. Clients
    // match the address they dialled against subjectAltName, so both the IP and the DNS name stand
    // there.
    std::string cmd =
        "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf" +
        " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=nb test ca'" + q +
        " && openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=127.0.0.1'" + q +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf" + q;
    ok = std::system(cmd.c_str()) == 0;
  }
  std::string CAFile() const { return (dir / "ca.pem").string(); }
  std::string Cert() const { return (dir / "server.pem").string(); }
  std::string Key() const { return (dir / "server.key").string(); }
};

class FakeHttps {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // Serves on a free loopback port with the CA's server certificate.
  FakeHttps(const TestCA& ca, Handler h) : handler_(std::move(h)), ssl_(boost::asio::ssl::context::tls_server) {
    // Certificate and key are loaded before listen(), because a client may connect as soon as the
    // port is open.
    ssl_.use_certificate_chain_file(ca.Cert());
    ssl_.use_private_key_file(ca.Key(), boost::asio::ssl::context::pem);
    listen();
  }
  // Plain HTTP, for servers of the service's own network.
  struct Plain {};
  // The TLS context is built here too, but serve() turns off before it is used.
  FakeHttps(Plain, Handler h) : handler_(std::move(h)), ssl_(boost::asio::ssl::context::tls_server), plain_(true) {
    listen();
  }
  ~FakeHttps() {
    // stop() makes run() return once the completion in progress is done; the join then keeps the
    // members alive until the thread no longer uses them.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  std::string Base() const { return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_); }
  unsigned short Port() const { return port_; }
  std::vector<FakeRequest> Seen() const {
    // Returns a copy made under the lock, so a caller can walk it while the server thread appends.
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void listen() {
    // Port 0 lets the system pick a free port, which is read back after the bind.
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts; with no work pending, run() would
    // return at once.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

 public:
  // The requests of one path.
  std::vector<FakeRequest> Seen(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : Seen())
      if (r.path == path) out.push_back(r);
    return out;
  }
  void Reset() {
    std::lock_guard l(mu_);
    seen_.clear();
  }
  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    // A request that has already copied the old handler is still answered by it.
    handler_ = std::move(h);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (!ec) serve(std::move(s));
      // Armed again only after serve() has returned, which is what keeps connections one at a
      // time; a failed accept does not end the loop.
      if (acceptor_.is_open()) accept();
    });
  }
  void serve(boost::asio::ip::tcp::socket s) {
    boost::system::error_code ec;
    if (plain_) {
      exchange(s);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(s), ssl_);
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;  // a client that refused the certificate
    exchange(tls);
    tls.shutdown(ec);
  }
  template <class Stream>
  void exchange(Stream& tls) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(tls, buf, req, ec);
      if (ec) break;
      FakeRequest r;
      r.method = std::string(req.method_string());
      std::string target(req.target());
      auto qm = target.find('?');
      // Without a "?" qm is npos, and substr then takes the whole target.
      r.path = target.substr(0, qm);
      if (qm != std::string::npos) {
        r.rawQuery = target.substr(qm + 1);
        std::size_t i = 0;
        while (i <= r.rawQuery.size()) {
          auto amp = r.rawQuery.find('&', i);
          if (amp == std::string::npos) amp = r.rawQuery.size();
          std::string kv = r.rawQuery.substr(i, amp - i);
          auto eq = kv.find('=');
          // Pairs are split before they are decoded, so an encoded "&" stays inside its value:
          // "a=1%262&b&&a=3" passes through a = "1&2", then b = "", skips the empty pair and ends
          // with a = "3", as the last of equal names wins.
          if (!kv.empty()) r.query[FakeUnescape(kv.substr(0, eq))] = eq == std::string::npos ? "" : FakeUnescape(kv.substr(eq + 1));
          i = amp + 1;
        }
      }
      for (const auto& f : req) {
        std::string k(f.name_string());
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[k] = std::string(f.value());
      }
      r.body = req.body();
      Handler h;
      {
        // Recorded before the answer is sent, so a client that has its reply finds its request in
        // Seen().
        std::lock_guard l(mu_);
        seen_.push_back(r);
        h = handler_;
      }
      // Called without the lock, so a handler may itself use Seen() or SetHandler(). TaosFake
      // depends on this too: its Clear() holds its own mutex while calling Reset(), and its
      // handler takes that same mutex.
      FakeAnswer a = h ? h(r) : FakeAnswer{404, "{}"};
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.contentType);
      res.body() = a.body;
      res.keep_alive(false);  // one request per connection: nothing blocks the stop
      // Sets Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      http::write(tls, res, ec);
      break;
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  // Built from ioc_, so it must stay declared after it.
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  bool plain_ = false;
  std::thread thread_;
  // Guards seen_ and handler_.
  mutable std::mutex mu_;
  std::vector<FakeRequest> seen_;
};

}  // namespace nb::tests::support
