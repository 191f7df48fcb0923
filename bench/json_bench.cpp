// JSON decode and encode of a 1,000-row array of 20-field rows through the
// codec and the dynamic value (rows per second), and the encode and UTF-8
// check of one 10 MiB row text (bytes per second).

#include <benchmark/benchmark.h>

#include "json/json.h"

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

}  // namespace

BENCHMARK_MAIN();
