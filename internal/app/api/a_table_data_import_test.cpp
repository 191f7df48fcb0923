// The form file of a workbook upload.
#include <gtest/gtest.h>

#include "internal/app/api/a_table_data.h"

namespace nb::internal::app::api {
namespace {

// Builds a POST request with a single Content-Type value and the given raw body.
service::web::Request Form(const std::string& type, const std::string& body) {
  service::web::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", type);
  r.body = body;
  return r;
}

// The file name holds escaped quotes, and the content holds a line break followed by "--", so both
// the unescaping and the search for the part's end are exercised.
TEST(FormFile, ThePartNamedFile) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".xlsx\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04\r\n--not the end\r\n--XyZ--\r\n";
  auto f = FormFileOf(Form("multipart/form-data; boundary=XyZ", body), "file");
  ASSERT_TRUE(f) << f.error().Error();
  EXPECT_EQ(f->FileName, "a \"b\".xlsx");
  EXPECT_EQ(f->Content, "PK\x03\x04\r\n--not the end");
  // A quoted boundary must work like a bare one, and a part without a file name can be fetched
  // too.
  auto quoted = FormFileOf(Form("multipart/form-data; boundary=\"XyZ\"", body), "note");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Content, "hello");
  // Four failures share one error: another content type, no boundary, no part of that name, and a
  // part that no delimiter ends.
  for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"application/json", body}, {"multipart/form-data", body},
           {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--XyZ--"},
           {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nunterminated"}}) {
    auto none = FormFileOf(Form(type, text), "file");
    ASSERT_FALSE(none) << type;
    EXPECT_EQ(none.error().Error(), "http: no such file");
  }
}

}  // namespace
}  // namespace nb::internal::app::api
