// The caller's address and the dispatch of PATCH on definitions.

#include <gtest/gtest.h>

#include "internal/app/api/a_table_schema.h"

namespace nb::internal::app::api {
namespace {

// Checks two steps that work on request text alone: picking the caller's address and reading a
// PATCH path. The address cases fix an order of sources: the first comma part of X-Forwarded-For,
// then X-Real-Ip, then the socket address without its port. An empty value counts as absent and
// passes the choice on.
TEST(TableSchemaRequest, CallerAddress) {
  struct Case {
    const char *fwd, *real, *remote, *want;
  } cases[] = {
      {"10.0.0.1,10.0.0.2", "10.9.9.9", "127.0.0.1:5000", "10.0.0.1"},
      {" 10.0.0.1 , 10.0.0.2", nullptr, "127.0.0.1:5000", " 10.0.0.1 "},  // not trimmed
      {"", "10.9.9.9", "127.0.0.1:5000", "10.9.9.9"},
      {nullptr, nullptr, "127.0.0.1:5000", "127.0.0.1"},
      {nullptr, nullptr, "[::1]:5000", "::1"},
      {",10.0.0.2", nullptr, "127.0.0.1:5000", "127.0.0.1"},  // an empty first part falls through
  };
  for (const auto& c : cases) {
    service::web::Request r;
    // A null pointer leaves the header out, so a missing header and an empty one are tested as
    // separate cases.
    if (c.fwd) r.headers.Set("X-Forwarded-For", c.fwd);
    if (c.real) r.headers.Set("X-Real-Ip", c.real);
    r.remote_addr = c.remote;
    EXPECT_EQ(CallerAddress(r), c.want) << (c.fwd ? c.fwd : "-") << " " << (c.real ? c.real : "-");
  }
}

TEST(TableSchemaRequest, PatchDispatch) {
  struct Case {
    const char* value;
    bool change;
    const char* id;
  } cases[] = {
      {"/T1", false, "T1"},
      {"/change/T1", true, "T1"},
      {"/a/b", false, "a/b"},
      {"/", false, ""},
  };
  // An update loses just its first slash, so "/a/b" gives the id "a/b", and a bare "/" gives an
  // empty id.
  for (const auto& c : cases) {
    auto p = ParseSchemaPatch(c.value);
    EXPECT_EQ(p.change, c.change) << c.value;
    EXPECT_EQ(p.id, c.id) << c.value;
  }
}

}  // namespace
}  // namespace nb::internal::app::api
