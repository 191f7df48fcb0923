// 100 history reads of 10,000 rows each (pages of 5,000) from the CQL
// fake, two ways in the same run: through Cassandra::Query (frames, paging,
// decoding of every cell, the text rule of the reader) and through a bare
// Asio loop that sends the same QUERY frames and reads the replies without
// decoding them (it only takes the paging state). Prints both rates and
// their ratio (goal: >= 0.5).
#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>

#include "service/tsdb/cassandra.h"
#include "service/tsdb/cql.h"
#include "tests/support/cql_fake.h"

namespace {

namespace asio = boost::asio;
namespace support = nb::tests::support;
namespace tsdb = nb::service::tsdb;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 100;
constexpr int kRows = 10'000;
const std::string kStatement = "select * from \"s_bench_t\";";

std::uint32_t Be32(const char* p) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(p[k]);
  return v;
}

// The rows a ROWS result body carries: its count after the metadata (the
// paging state, the table spec, the columns of the simple types the fake
// answers); -1 when the body ends first.
long RowsIn(const std::string& body) {
  std::size_t at = 12;
  auto fits = [&](std::size_t n) { return at + n <= body.size(); };
  auto skipString = [&] {
    if (!fits(2)) return false;
    at += 2 + ((static_cast<std::uint8_t>(body[at]) << 8) | static_cast<std::uint8_t>(body[at + 1]));
    return true;
  };
  if (!fits(0)) return -1;
  const std::uint32_t flags = Be32(body.data() + 4), columns = Be32(body.data() + 8);
  if (flags & 0x0002) {
    if (!fits(4)) return -1;
    at += 4 + Be32(body.data() + at);
  }
  if (!(flags & 0x0004)) {
    if ((flags & 0x0001) && !(skipString() && skipString())) return -1;
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (!(flags & 0x0001) && !(skipString() && skipString())) return -1;
      if (!skipString()) return -1;
      at += 2;  // the type's id: no options for the fake's types
    }
  }
  return fits(4) ? static_cast<long>(Be32(body.data() + at)) : -1;
}

// Reads one frame, returns its body.
std::string ReadFrame(asio::ip::tcp::socket& s) {
  char h[9];
  asio::read(s, asio::buffer(h, 9));
  std::string body(Be32(h + 5), '\0');
  asio::read(s, asio::buffer(body));
  return body;
}

std::string Startup() {
  std::string b;
  b += std::string("\x00\x01", 2);
  b += std::string("\x00\x0b", 2) + "CQL_VERSION";
  b += std::string("\x00\x05", 2) + "3.0.0";
  std::string h = {0x04, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, static_cast<char>(b.size())};
  return h + b;
}

double Bare(unsigned short port, long* rows) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  s.set_option(asio::ip::tcp::no_delay(true));
  asio::write(s, asio::buffer(Startup()));
  ReadFrame(s);
  asio::write(s, asio::buffer(tsdb::cql::QueryFrame(1, {.Query = "USE \"bench\""}, 4, 0, "")));
  ReadFrame(s);
  const auto start = Clock::now();
  std::int16_t stream = 2;
  for (int i = 0; i < kCalls; ++i) {
    std::string paging;
    do {
      asio::write(s, asio::buffer(tsdb::cql::QueryFrame(stream++, {.Query = kStatement}, 4, 5000, paging)));
      std::string body = ReadFrame(s);
      // kind, flags, column count, then the paging state when flagged
      const std::uint32_t flags = Be32(body.data() + 4);
      paging.clear();
      if (flags & 0x0002) paging = body.substr(16, Be32(body.data() + 12));
      *rows += RowsIn(body);
    } while (!paging.empty());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<std::vector<support::CqlBytes>> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i)
    rows.push_back({support::CqlText("64a7f0c2e4b0a1b2c3d4e5f6"), support::CqlBig(1'683'166'830'123 + i),
                    support::CqlDouble(1.5 * i)});
  support::CqlFake fake([&](const support::CqlSeen&) {
    return support::CqlReply{.kind = support::CqlReply::Rows,
                             .columns = {{"id", 0x0D}, {"time", 0x0B}, {"value", 0x07}},
                             .rows = rows};
  });
  nb::service::config::TSDBConf conf;
  conf.DBType = "cassandra";
  conf.DBName = "bench";
  conf.Cassandra.Addrs = {fake.Addr()};
  auto built = tsdb::NewTSDB(conf);
  if (!built) {
    std::fprintf(stderr, "client: %s\n", built.error().Error().c_str());
    return 1;
  }
  auto& client = built->first;
  if (auto warm = client->Query({}, "bench", kStatement); !warm) {
    std::fprintf(stderr, "query: %s\n", warm.error().Error().c_str());
    return 1;
  }
  long got = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto r = client->Query({}, "bench", kStatement);
    if (!r || (*r)[0].Series[0].Values.size() != static_cast<std::size_t>(kRows)) {
      std::fprintf(stderr, "query %d failed\n", i);
      return 1;
    }
    got += static_cast<long>((*r)[0].Series[0].Values.size());
  }
  const double clientSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  long bareRows = 0;
  const double bareSeconds = Bare(fake.Port(), &bareRows);
  const double clientRate = static_cast<double>(got) / clientSeconds;
  const double bareRate = static_cast<double>(bareRows) / bareSeconds;
  std::printf("Cassandra::Query: %d calls, %ld rows in %.3f s: %.0f rows/s, %.1f calls/s\n", kCalls, got,
              clientSeconds, clientRate, kCalls / clientSeconds);
  std::printf("bare Asio loop:   %d calls, %ld rows in %.3f s: %.0f rows/s, %.1f calls/s\n", kCalls, bareRows,
              bareSeconds, bareRate, kCalls / bareSeconds);
  // the bare loop read as many rows as the client decoded, or it measured less
  if (bareRows != got) {
    std::fprintf(stderr, "different work (rows read): client %ld, bare %ld; no ratio\n", got, bareRows);
    return 1;
  }
  std::printf("ratio (client / bare): %.2f (goal >= 0.5)\n", clientRate / bareRate);
  built->second();
  return 0;
}
