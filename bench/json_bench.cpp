// JSON decode and encode of a 1,000-row array of 20-field rows through the
// codec and the dynamic value (rows per second), and the encode and UTF-8
// check of one 10 MiB row text (bytes per second).
//
// BM_DecodeParserAlone is the parser the decode is built on reading the same
// text into its own tape, with nothing built from it. This shared machine's
// speed drifts by a fifth within minutes, so the run ends with the decode's
// share of the parser's speed measured in rounds: each round reads the text
// for a twentieth of a second through the decode, then the parser, the parser
// again and the decode again, and checks that all four read the same rows,
// fields and bytes. It prints the rounds' ratios (decode over parser), then
//   decode X MB/s, the parser alone Y MB/s: R of it
// with X and Y the sides' median rates over the rounds and R the median of
// the rounds' ratios (so not X / Y). NB_BENCH_ROUNDS (default 24) sets the
// rounds; a filter that leaves out either decode benchmark leaves them out.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_rounds.h"
#include "json/json.h"
#include "json/node_stock.h"

namespace {

std::string make_rows(int rows) {
  using nb::json::Value;
  Value list = Value::List();
  for (int r = 0; r < rows; ++r) {
    Value row = Value::Object();
    for (int f = 0; f < 20; ++f) {
      std::string key = "field_" + std::to_string(f);
      switch (f % 4) {
        case 0: row[key] = Value(static_cast<double>(r * 20 + f)); break;
        case 1: row[key] = Value("text value <" + std::to_string(r) + ">"); break;
        case 2: row[key] = Value(r % 2 == 0); break;
        default: row[key] = Value(r * 0.125 + f); break;
      }
    }
    list.push_back(std::move(row));
  }
  return *nb::json::Marshal(list);
}

void BM_Decode(benchmark::State& st) {
  std::string text = make_rows(1000);
  nb::json::KeepFreedNodes(true);  // as the server's workers do
  for (auto _ : st) {
    auto v = nb::json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.counters["rows/s"] = benchmark::Counter(1000.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.SetBytesProcessed(static_cast<int64_t>(text.size()) * st.iterations());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeParserAlone(benchmark::State& st) {
  std::string text = make_rows(1000);
  simdjson::dom::parser parser;
  for (auto _ : st) {
    auto doc = parser.parse(text.data(), text.size(), true);
    if (doc.error()) st.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(text.size()) * st.iterations());
}
BENCHMARK(BM_DecodeParserAlone)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& st) {
  auto v = *nb::json::Parse(make_rows(1000));
  for (auto _ : st) {
    auto s = nb::json::Marshal(v);
    benchmark::DoNotOptimize(s);
  }
  st.counters["rows/s"] = benchmark::Counter(1000.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// A large text as rows carry it: mostly plain letters, a mark now and then.
std::string large_text() {
  std::string t;
  t.reserve(10 << 20);
  while (t.size() < (10u << 20)) t += "pump station 7, valve open; pressure 3.2 bar & rising\n";
  return t;
}

void BM_EncodeLargeText(benchmark::State& st) {
  nb::json::Value v(large_text());
  for (auto _ : st) {
    auto s = nb::json::Marshal(v);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(10 << 20) * st.iterations());
}
BENCHMARK(BM_EncodeLargeText)->Unit(benchmark::kMillisecond);

void BM_ValidUTF8LargeText(benchmark::State& st) {
  const std::string t = large_text();
  for (auto _ : st) benchmark::DoNotOptimize(nb::json::ValidUTF8(t));
  st.SetBytesProcessed(static_cast<int64_t>(t.size()) * st.iterations());
}
BENCHMARK(BM_ValidUTF8LargeText)->Unit(benchmark::kMillisecond);

// The console's lines, noting whether both decode benchmarks ran (the
// filter may leave them out, and then there is no ratio to give).
class Reporter : public benchmark::ConsoleReporter {
 public:
  // plain lines, as a pipe gets them
  Reporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_name.function_name == "BM_Decode") decode = true;
      if (r.run_name.function_name == "BM_DecodeParserAlone") parser = true;
    }
  }
  bool decode = false, parser = false;
};

// The two decode sides compare only if both read the whole text into the
// same rows and fields: "rows fields bytes" as each side saw them.
std::string WorkOf(const nb::json::Value& v, std::size_t bytes) {
  if (!v.if_list()) return "not a list";
  std::size_t fields = 0;
  for (const auto& row : *v.if_list()) fields += row.if_map() ? row.if_map()->size() : 0;
  return std::to_string(v.if_list()->size()) + " " + std::to_string(fields) + " " + std::to_string(bytes);
}
std::string WorkOf(simdjson::dom::element doc, std::size_t bytes) {
  simdjson::dom::array rows;
  if (doc.get_array().get(rows)) return "not a list";
  std::size_t n = 0, fields = 0;
  for (simdjson::dom::element row : rows) {
    ++n;
    simdjson::dom::object o;
    if (!row.get_object().get(o)) fields += o.size();
  }
  return std::to_string(n) + " " + std::to_string(fields) + " " + std::to_string(bytes);
}

using Clock = std::chrono::steady_clock;

// One side of a round: n reads of the text back to back, as the benchmark
// above loops them; answers bytes per second and puts what the last read
// saw in `work`, counted once its clock stopped.
double DecodeRate(const std::string& text, int n, std::string& work) {
  const auto t0 = Clock::now();
  Clock::duration spent{};
  for (int i = 0; i < n; ++i) {
    auto v = nb::json::Parse(text);
    benchmark::DoNotOptimize(v);
    if (i + 1 < n) continue;
    spent = Clock::now() - t0;
    work = v ? WorkOf(*v, text.size()) : "not decoded";
  }
  return static_cast<double>(text.size()) * n / std::chrono::duration<double>(spent).count();
}
double ParserRate(simdjson::dom::parser& parser, const std::string& text, int n, std::string& work) {
  const auto t0 = Clock::now();
  Clock::duration spent{};
  for (int i = 0; i < n; ++i) {
    auto doc = parser.parse(text.data(), text.size(), true);
    benchmark::DoNotOptimize(doc);
    if (i + 1 < n) continue;
    spent = Clock::now() - t0;
    work = doc.error() ? "not parsed" : WorkOf(doc.value_unsafe(), text.size());
  }
  return static_cast<double>(text.size()) * n / std::chrono::duration<double>(spent).count();
}

// The decode's share of the parser's speed: rounds of the two sides, each
// run reading the text for about kSide seconds, decode, parser, parser,
// decode (with runs of a twentieth of a second the ratio varied less from
// one program run to the next than with a tenth or a quarter). Prints the
// rounds' ratios, then the sides' median rates and the median of the
// ratios. Answers false when a round's runs read different rows, fields or
// bytes.
constexpr double kSide = 0.05;
bool DecodeShare(int rounds) {
  const std::string text = make_rows(1000);
  nb::json::KeepFreedNodes(true);  // as the server's workers do
  simdjson::dom::parser parser;
  // what each side's two runs of a round read
  std::string work[2][2];
  auto side = [&](int s, int n, std::string& saw) {
    return s == 0 ? DecodeRate(text, n, saw) : ParserRate(parser, text, n, saw);
  };
  // reads per side for kSide seconds, from a first run of each
  int reads[2];
  for (int s = 0; s < 2; ++s) reads[s] = std::max(1, static_cast<int>(side(s, 20, work[s][0]) * kSide / text.size()));
  auto done = nb::bench::Alternate(
      2, rounds, [&](int s, int run) { return side(s, reads[s], work[s][run % 2]); },
      [&](int round) {
        for (int s = 0; s < 2; ++s)
          for (int run = 0; run < 2; ++run) {
            if (work[s][run] == work[0][0]) continue;
            std::fprintf(stderr, "round %d: the decode read %s and %s, the parser %s and %s (rows fields bytes)\n",
                         round, work[0][0].c_str(), work[0][1].c_str(), work[1][0].c_str(), work[1][1].c_str());
            return false;
          }
        return true;
      });
  if (!done) return false;
  std::fprintf(stderr, "same work in every round (rows fields bytes): %s\n", work[0][0].c_str());
  std::printf("%d rounds of decode / the parser alone: %s\n", rounds, done->RatiosText(0, 1, 2).c_str());
  std::printf("decode %.0f MB/s, the parser alone %.0f MB/s: %.2f of it\n", done->Median(0) / 1e6,
              done->Median(1) / 1e6, done->Ratio(0, 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  const bool ok = !r.decode || !r.parser || DecodeShare(nb::bench::RoundsFromEnv(24));
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
