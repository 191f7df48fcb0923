/*
 * Finds the bytecode of a bundled library in a blob embedded in the program. A library matches
 * only if both its file name and its whole source text equal a table entry; the entry's index then
 * picks the record in the blob. No match, a different record count or a blob that ends too early
 * gives nullopt, so the caller can compile the source itself.
 */
#include <cstdint>
#include <cstring>

#include "jsvm/compile.h"

// The bytecode file the build step writes (bytecode_tool.cpp), assembled
// into the program as it is.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".global nb_jsvm_bytecode_begin\n"
    "nb_jsvm_bytecode_begin:\n"
    ".incbin \"" NB_JSVM_BYTECODE "\"\n"
    ".global nb_jsvm_bytecode_end\n"
    "nb_jsvm_bytecode_end:\n"
    ".popsection\n");

extern "C" const char nb_jsvm_bytecode_begin[];
extern "C" const char nb_jsvm_bytecode_end[];

namespace nb::jsvm {

std::optional<std::string_view> PrebuiltLibrary(std::string_view file, std::string_view source) {
  std::size_t index = bundles::kCount;
  for (std::size_t i = 0; i < bundles::kCount; ++i)
    if (file == bundles::kFiles[i] && source == std::string_view(bundles::kData[i], bundles::kSizes[i])) {
      index = i;
      break;
    }
  if (index == bundles::kCount) return std::nullopt;
  // <count: u32> then per bundle, in the table's order, <size: u64><bytes>.
  const char* p = nb_jsvm_bytecode_begin;
  const char* end = nb_jsvm_bytecode_end;
  std::uint32_t count = 0;
  if (end - p < static_cast<std::ptrdiff_t>(sizeof count)) return std::nullopt;
  std::memcpy(&count, p, sizeof count);
  p += sizeof count;
  if (count != bundles::kCount) return std::nullopt;
  for (std::size_t i = 0;; ++i) {
    std::uint64_t size = 0;
    if (end - p < static_cast<std::ptrdiff_t>(sizeof size)) return std::nullopt;
    std::memcpy(&size, p, sizeof size);
    p += sizeof size;
    // Compared as unsigned against the bytes left, so a huge size cannot carry p past end.
    if (static_cast<std::uint64_t>(end - p) < size) return std::nullopt;
    if (i == index) return std::string_view(p, size);
    p += size;
  }
}

}  // namespace nb::jsvm
