/*
 * Checks ValidProjectID from both sides with lists of accepted and refused ids.
 */
#include "service/util/projectx/projectx.h"

#include <gtest/gtest.h>

#include <string>

namespace nb::service::util::projectx {

// Covers the longest length, 63, and names that merely contain or extend a reserved one, such as
// "mysql2".
TEST(ProjectID, AcceptsPlainIdsUpToTheSchemaNameLimit) {
  for (std::string ok : {std::string("default"), std::string("p_1-A"), std::string(63, 'a'), std::string("mysql2"),
                         std::string("my_sys"), std::string("pgx"), std::string("publicity")})
    EXPECT_TRUE(ValidProjectID(ok)) << ok;
}

// Covers both lengths just outside the range, 0 and 64, and reserved names in mixed case.
TEST(ProjectID, RefusesBadCharactersLengthsAndStoreNames) {
  for (std::string bad :
       {std::string(""), std::string("a b"), std::string("a;drop"), std::string("../x"), std::string("p.1"),
        std::string("a\"b"), std::string("\xc3\xa4"), std::string(64, 'a'), std::string("mysql"), std::string("MySQL"),
        std::string("sys"), std::string("SYS"), std::string("information_schema"), std::string("Performance_Schema"),
        std::string("public"), std::string("PUBLIC"), std::string("pg_x"), std::string("PG_catalog"),
        std::string("pg_")})
    EXPECT_FALSE(ValidProjectID(bad)) << bad;
}

}  // namespace nb::service::util::projectx
