// The helper of bench/package_export.sh.
//   token <redis> <key> <project> <user>   a token the running core accepts
//   seed <user folder> <images> <MiB>      writes the images (every other one
//                                          random, the rest repetitive) and
//                                          prints the JSON text naming them all
//   direct <user folder> <rounds>          the same entries written to
//                                          /dev/null through the zip writer
//                                          (with password "pw" and without)
//                                          and through bare zlib deflate
//                                          (level 6): MB/s of input for each,
//                                          then the entries and their bytes
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/ziparc/ziparc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Directory iteration has no fixed order, so the paths are sorted to give each run the same entry
// order. The order is by text: img10.png comes before img2.png. A missing folder throws.
std::vector<fs::path> Images(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Seed(char** argv) {
  const fs::path folder = argv[2];
  const int images = std::stoi(argv[3]);
  // The shift turns MiB into bytes: 4 becomes 4194304.
  const std::size_t size = std::stoul(argv[4]) << 20;
  fs::create_directories(folder / "bench");
  // The fixed seed makes the random images the same bytes on every run, so results stay
  // comparable.
  std::mt19937_64 rng(7);
  std::string data = "{\"name\":\"bench\",\"cells\":{";
  for (int i = 0; i < images; ++i) {
    std::string bytes(size, '\0');
    if (i % 2 == 0) {
      for (auto& ch : bytes) ch = static_cast<char>(rng());
    } else {
      // Repeats the ten characters of "pixel row ", shifted by 0, 1 or 2 per block of 4096 bytes,
      // which deflate shrinks well. At k = 4096 the index is 6 and the shift 1, so 'r' is written
      // as 's'.
      for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>("pixel row "[k % 10] + (k / 4096) % 3);
    }
    const std::string name = "img" + std::to_string(i) + ".png";
    // The temporary stream closes at the end of this statement, so each image is on disk before
    // the JSON naming it is printed.
    std::ofstream(folder / "bench" / name, std::ios::binary) << bytes;
    if (i) data += ",";
    // argv[5] is only the prefix of the paths in the JSON; the files themselves go under argv[2].
    data += "\"c" + std::to_string(i) + "\":\"" + std::string(argv[5]) + "/bench/" + name + "\"";
  }
  data += "}}";
  std::cout << data << "\n";
  return 0;
}

// Mega means 2^20 here: 104857600 bytes in 2 seconds give 50.
double MBps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

int Direct(char** argv) {
  const fs::path folder = fs::path(argv[2]) / "bench";
  const int rounds = std::stoi(argv[3]);
  // All entries are held in memory before any clock starts, so reading the disk is in none of the
  // rates.
  std::vector<std::string> entries;
  std::size_t input = 0;
  for (const auto& p : Images(folder)) {
    entries.push_back(Read(p));
    input += entries.back().size();
  }
  FILE* null = std::fopen("/dev/null", "wb");
  // The writer and the bare deflate below both end in fwrite to this one FILE, so the output side
  // weighs on them alike.
  auto sink = [null](std::string_view b) -> nb::errors::Result<void> {
    std::fwrite(b.data(), 1, b.size(), null);
    return {};
  };
  // Each round builds and closes a complete archive, so set-up and closing are part of the
  // measured time. A failed step aborts, since a rate over partial work would mislead.
  auto writer = [&](const std::string& password) {
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      nb::pkg::ziparc::Writer w(sink, password);
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (!w.Add("e" + std::to_string(i), entries[i])) std::abort();
      if (!w.Close()) std::abort();
    }
    return MBps(input * rounds, Clock::now() - t0);
  };
  auto deflate = [&] {
    std::vector<unsigned char> out(256 << 10);
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
      for (const auto& e : entries) {
        z_stream z{};
        // Negative window bits ask for raw deflate without the zlib header and trailer, the form
        // zip entries hold.
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data()));
        z.avail_in = static_cast<uInt>(e.size());
        int rc;
        // The whole entry is given as input at once, hence Z_FINISH from the first call. While the
        // 256 KiB buffer fills up, deflate returns Z_OK and wants a fresh one; Z_STREAM_END leaves
        // the loop.
        do {
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          rc = ::deflate(&z, Z_FINISH);
          std::fwrite(out.data(), 1, out.size() - z.avail_out, null);
        } while (rc == Z_OK || rc == Z_BUF_ERROR);
        deflateEnd(&z);
      }
    return MBps(input * rounds, Clock::now() - t0);
  };
  // The initializers run from left to right, one finishing before the next starts, so the three
  // measurements do not compete for the processor.
  const double aes = writer("pw"), plain = writer(""), zlib = deflate();
  std::fclose(null);
  std::printf("%.1f %.1f %.1f %zu %zu\n", aes, plain, zlib, entries.size(), input);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "seed" && argc == 6) return Seed(argv);
  if (mode == "direct" && argc == 4) return Direct(argv);
  std::cerr << "usage: see the head of bench/package_export_bench.cpp\n";
  return 2;
}
