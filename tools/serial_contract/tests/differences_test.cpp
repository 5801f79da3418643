// The contract table's own consistency: row ids are unique, every row says what it promises and
// where that comes from, and every kept difference names a row its driver's README still has.
#include "contract_differences.h"
#include "contract_rows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SerialContractTable, RowsAreUniqueAndSayWhereTheyComeFrom) {
    std::set<std::string> ids;
    for (const serial_contract::Row &row : serial_contract::rows()) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(ids.insert(row.id).second) << "a second row with this id";
        EXPECT_NE(std::string(row.contract), "");
        EXPECT_NE(std::string(row.page), "");
        EXPECT_NE(std::string(row.says), "");
        EXPECT_NE(row.run, nullptr);
    }
    EXPECT_EQ(std::string(serial_contract::rows().back().id), "after-removal") << "the removal must run last";
}

TEST(SerialContractTable, EveryKeptDifferenceNamesAReadmeRowAndATableRow) {
    std::set<std::string> ids;
    for (const serial_contract::Row &row : serial_contract::rows())
        ids.insert(row.id);
    for (const serial_contract::Difference &d : serial_contract::differences()) {
        SCOPED_TRACE(std::string(d.driver) + " " + d.row);
        EXPECT_TRUE(ids.count(d.row)) << "no contract row of this id";
        std::string readme = read_text(std::string(SERIAL_CONTRACT_SOURCE_ROOT) + "/" + d.readme);
        ASSERT_FALSE(readme.empty()) << d.readme << " cannot be read";
        EXPECT_NE(readme.find(std::string("\n| ") + d.readme_row + " |"), std::string::npos)
            << d.readme << " has no table row \"" << d.readme_row << "\"";
    }
}

} // namespace
