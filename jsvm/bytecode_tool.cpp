// Build step: compiles the bundled script libraries once, at build time, so
// a starting server loads their bytecode instead of parsing 1.8 MB of
// script. Writes <count: u32> then per bundle <size: u64><bytecode>.
//   nb_jsvm_bytecode <out>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "jsvm/compile.h"

// The engine's configuration asks this of every heap; a compile runs no code.
extern "C" int nb_jsvm_exec_timeout_check(void*) { return 0; }

int main(int argc, char** argv) {
  namespace b = nb::jsvm::bundles;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  duk_context* ctx = duk_create_heap_default();
  if (!ctx) return 1;
  std::string blob;
  const auto count = static_cast<std::uint32_t>(b::kCount);
  blob.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (std::size_t i = 0; i < b::kCount; ++i) {
    std::string code;
    if (!nb::jsvm::CompileLibrary(ctx, b::kFiles[i], std::string_view(b::kData[i], b::kSizes[i]), code)) {
      std::fprintf(stderr, "compile %s err,%s\n", b::kFiles[i], code.c_str());
      duk_destroy_heap(ctx);
      return 1;
    }
    const std::uint64_t size = code.size();
    blob.append(reinterpret_cast<const char*>(&size), sizeof size);
    blob += code;
  }
  duk_destroy_heap(ctx);
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out.flush()) return 1;
  }
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
