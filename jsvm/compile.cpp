/*
 * Compiles and dumps inside one protected call, so an engine error becomes text in out instead of
 * a fatal error of the heap.
 */
#include "jsvm/compile.h"

#include <cstdint>
#include <cstring>

namespace nb::jsvm {

namespace {
struct Job {
  std::string_view file, source;
  std::string* out;
};
}  // namespace

bool CompileLibrary(duk_context* ctx, std::string_view file, std::string_view source, std::string& out) {
  Job job{file, source, &out};
  auto step = [](duk_context* c, void* u) -> duk_ret_t {
    auto& j = *static_cast<Job*>(u);
    // duk_compile expects the source below the file name.
    duk_push_lstring(c, j.source.data(), j.source.size());
    duk_push_lstring(c, j.file.data(), j.file.size());
    duk_compile(c, 0);
    duk_dump_function(c);
    duk_size_t n = 0;
    const char* b = static_cast<const char*>(duk_get_buffer_data(c, -1, &n));
    // Copied now: the heap owns the buffer.
    j.out->assign(b, n);
    return 0;
  };
  // Success (undefined) or failure (the error) leaves one value, which the single pop below
  // removes.
  const bool ok = duk_safe_call(ctx, step, &job, 0, 1) == DUK_EXEC_SUCCESS;
  if (!ok) {
    duk_size_t n = 0;
    const char* s = duk_safe_to_lstring(ctx, -1, &n);
    out.assign(s ? s : "", s ? n : 0);
  }
  duk_pop(ctx);
  return ok;
}

}  // namespace nb::jsvm
