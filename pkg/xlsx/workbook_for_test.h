#pragma once
// Workbooks put together part by part for tests and benchmarks: a package
// of given XML parts, and the hostile workbooks of a few kilobytes that
// claim far more than they hold. Links libzip.

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "pkg/xlsx/xlsx.h"

namespace nb::pkg::xlsx::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

// A zip package of the parts, as bytes ("" when it cannot be written).
inline std::string Zip(const Parts& parts) {
  auto path = std::filesystem::temp_directory_path() /
              ("xlsx_parts_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&parts)) +
               ".zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return {};
  for (const auto& [name, body] : parts) {
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      return {};
    }
  }
  if (zip_close(z) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return out;
}

// A workbook listing `sheets` entries that all stand for the one sheet part
// (its sheetData given), with the given shared strings ("": none).
inline std::string Book(int sheets, const std::string& sheetData, const std::string& shared = "") {
  std::string list;
  for (int i = 0; i < sheets; ++i)
    list += "<sheet name=\"s" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId1\"/>";
  Parts parts{
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?><workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships\"><sheets>" +
           list + "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheetData + "</sheetData></worksheet>"},
  };
  if (!shared.empty()) parts.push_back({"xl/sharedStrings.xml", "<sst>" + shared + "</sst>"});
  return Zip(parts);
}

inline std::string Repeat(int n, const std::function<std::string(int)>& f) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += f(i);
  return out;
}

struct Hostile {
  std::string name;
  std::string bytes;
  Bound bound;  // the one it meets under the default limits
};

// The hostile workbooks: forty sheet entries at one part holding the last
// row; a cell in the last column on 2,000 rows; one 1 MiB shared string
// used 1,000 times; four hundred sheet entries.
inline std::vector<Hostile> HostileWorkbooks() {
  const std::string megabyte(1 << 20, 'm');
  std::vector<Hostile> out;
  out.push_back({"forty sheets at one part", Book(40, "<row r=\"1048576\"/>"), Bound::Sheets});
  out.push_back({"a cell in the last column",
                 Book(1, Repeat(2000,
                                [](int i) {
                                  return "<row r=\"" + std::to_string(i) + "\"><c r=\"XFD" + std::to_string(i) +
                                         "\" t=\"inlineStr\"><is><t>x</t></is></c></row>";
                                })),
                 Bound::Columns});
  out.push_back({"one large shared string used often",
                 Book(1,
                      Repeat(1000,
                             [](int i) { return "<row r=\"" + std::to_string(i) + "\"><c t=\"s\"><v>0</v></c></row>"; }),
                      "<si><t>" + megabyte + "</t></si>"),
                 Bound::Text});
  out.push_back({"four hundred sheets at one part", Book(400, "<row r=\"1048576\"/>"), Bound::Sheets});
  return out;
}

}  // namespace nb::pkg::xlsx::testing
