/*
 * Checks a table rendered as text: a column is as wide as its widest cell or the given minimum,
 * whichever is more, and two blanks follow each cell. Rows are joined by newlines, with none after
 * the last.
 */
#include "controlfiles/text_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextTableTest, ColumnsFollowTheWidestCellAndTheMinimum) {
  TextTable table(6);
  for (const char* cell : {"Inode", "PID", "Path"}) {
    table.addCell(cell);
  }
  table.endRow();
  table.addCell("12");
  table.addCell("1234567");
  table.addCell("/a");
  table.endRow();
  // The second column is 7 wide for "1234567", the others 6 by the minimum; the blanks come on
  // top.
  EXPECT_EQ(table.render("", false),
            "Inode   PID      Path    \n"
            "12      1234567  /a      ");
  EXPECT_EQ(table.render("> ", true),
            ">  Inode      PID    Path  \n"
            ">     12  1234567      /a  ");
}

TEST(TextTableTest, HeaderOnlyAndRowsLongerThanTheHeader) {
  TextTable header(6);
  header.addCell("Inode");
  header.endRow();
  EXPECT_EQ(header.render("", false), "Inode   ");

  TextTable table(2);
  table.addCell("a");
  table.endRow();
  // Seven cells under a one-column header: the four empty ones still take 2 + 2 bytes each.
  table.addRow(-5, "x", "", "", "", "", "long cell");
  EXPECT_EQ(table.render("", false),
            "a   \n"
            "-5  x   " +
                std::string(4 * 4, ' ') + "long cell  ");
}

TEST(TextTableTest, AnOpenRowBeyondTheKnownColumnsIsUnpadded) {
  TextTable table(4);
  table.addCell("a");
  table.endRow();
  table.addCell("b");
  table.addCell("c");
  // Widths are taken when a row ends, so "c", in a column no ended row has, gets just the two
  // blanks.
  EXPECT_EQ(table.render("", false),
            "a     \n"
            "b     c  ");
}

TEST(TextTableTest, WidthsCountBytes) {
  TextTable table(1);
  table.addCell("\xC3\xA9");  // one character, two bytes
  table.endRow();
  table.addCell("e");
  table.endRow();
  EXPECT_EQ(table.render("", false), "\xC3\xA9  \ne   ");
  EXPECT_EQ(toString(42), "42");
  EXPECT_EQ(toString(-1.5), "-1.5");
}

}  // namespace
