// JSON decode and encode of a 1,000-row array of 20-field rows through the
// codec and the dynamic value (rows per second), and the encode and UTF-8
// check of one 10 MiB row text (bytes per second).
//
// BM_DecodeParserAlone is the parser the decode is built on reading the same
// text into its own tape, with nothing built from it. This shared machine's
// speed moves by half within an hour, so the run ends with the decode's share
// of the parser's speed, both measured in it (medians when repeated).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <string>
#include <vector>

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

// The console's lines, and the bytes per second of the two decode lines
// (their medians when repeated) for the closing ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // plain lines, as a pipe gets them
  Reporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_name.function_name == "BM_Decode") decode = it->second.value;
      if (r.run_name.function_name == "BM_DecodeParserAlone") parser = it->second.value;
    }
  }
  double decode = 0, parser = 0;
};

// The two decode lines compare only if both read the whole text into the
// same rows and fields: "rows fields bytes" as each side saw them.
std::string DecodedByCodec(const std::string& text) {
  auto v = nb::json::Parse(text);
  if (!v || !v->if_list()) return "not a list";
  std::size_t fields = 0;
  for (const auto& row : *v->if_list()) fields += row.if_map() ? row.if_map()->size() : 0;
  return std::to_string(v->if_list()->size()) + " " + std::to_string(fields) + " " + std::to_string(text.size());
}
std::string DecodedByParser(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::array rows;
  if (parser.parse(text.data(), text.size(), true).get_array().get(rows)) return "not a list";
  std::size_t n = 0, fields = 0;
  for (simdjson::dom::element row : rows) {
    ++n;
    simdjson::dom::object o;
    if (!row.get_object().get(o)) fields += o.size();
  }
  return std::to_string(n) + " " + std::to_string(fields) + " " + std::to_string(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    const std::string text = make_rows(1000), codec = DecodedByCodec(text), parser = DecodedByParser(text);
    if (codec != parser) {
      std::fprintf(stderr, "different work (rows fields bytes): the decode %s, the parser %s; no ratio\n", codec.c_str(),
                   parser.c_str());
      return 1;
    }
    std::fprintf(stderr, "same work (rows fields bytes): %s\n", codec.c_str());
  }
  Reporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  if (r.decode > 0 && r.parser > 0)
    std::printf("decode %.0f MB/s, the parser alone %.0f MB/s: %.2f of it\n", r.decode / 1e6, r.parser / 1e6,
                r.decode / r.parser);
  benchmark::Shutdown();
  return 0;
}
