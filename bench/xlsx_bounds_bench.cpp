// The workbook reader's cost: the hostile workbooks (each stops at its bound)
// and a plain 100,000-row workbook streamed row by row, with the growth of
// the process's peak resident memory over each run as counter "peak_MiB"
// (the peak is reset before each run; Linux only).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "pkg/xlsx/workbook_for_test.h"
#include "pkg/xlsx/xlsx.h"

namespace {

namespace xlsx = nb::pkg::xlsx;

long Kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return 0;
}

// Reads every row of every sheet; the count of rows handed out.
std::size_t ReadAll(const std::string& bytes, bool& bounded) {
  std::size_t rows = 0;
  bounded = false;
  auto r = xlsx::Reader::OpenBytes(bytes);
  if (!r) {
    bounded = xlsx::BoundOf(r.error()).has_value();
    return rows;
  }
  for (std::size_t i = 0; i < (*r)->Sheets().size(); ++i) {
    auto done = (*r)->Rows(i, [&](std::size_t, xlsx::Row&) { return ++rows, true; });
    if (!done) {
      bounded = xlsx::BoundOf(done.error()).has_value();
      break;
    }
  }
  return rows;
}

void Measure(benchmark::State& state, const std::string& bytes) {
  double peak = 0;
  bool bounded = false;
  std::size_t rows = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    long base = Kib("VmRSS:");
    rows = ReadAll(bytes, bounded);
    peak = std::max(peak, (Kib("VmHWM:") - base) / 1024.0);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bounded"] = bounded ? 1 : 0;
  state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024;
}

void BM_Hostile(benchmark::State& state) {
  static const auto books = xlsx::testing::HostileWorkbooks();
  const auto& b = books[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(b.name);
  Measure(state, b.bytes);
}
BENCHMARK(BM_Hostile)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_PlainRows(benchmark::State& state) {
  static const std::string bytes = xlsx::testing::Book(1, xlsx::testing::Repeat(100000, [](int i) {
    std::string n = std::to_string(i);
    return "<row r=\"" + n + "\"><c t=\"inlineStr\"><is><t>name " + n + "</t></is></c><c><v>" + n +
           ".5</v></c><c t=\"inlineStr\"><is><t>a longer text of the row " + n + "</t></is></c></row>";
  }));
  state.SetLabel("100,000 rows of three cells, streamed");
  Measure(state, bytes);
}
BENCHMARK(BM_PlainRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
