#pragma once
// Compiling a script library to the engine's bytecode, shared by the runtime
// and the build step that compiles the bundled libraries ahead of time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <duktape.h>

namespace nb::jsvm {

// The bundles compiled into the program (generated from jsvm/third_party/packages).
namespace bundles {
extern const char* const kFiles[];
extern const char* const kData[];
extern const std::size_t kSizes[];
extern const std::size_t kCount;
}  // namespace bundles

// Compiles source as global, non-strict code named file and gives its
// bytecode, which duk_load_function turns back into the function; on failure
// the engine's error text. ctx is any heap (its allocator only counts).
[[nodiscard]] bool CompileLibrary(duk_context* ctx, std::string_view file, std::string_view source,
                                  std::string& out);

// The bytecode the build made of the bundled library named file, when source
// is still that bundle's text (none otherwise: it is compiled at start).
std::optional<std::string_view> PrebuiltLibrary(std::string_view file, std::string_view source);

}  // namespace nb::jsvm
