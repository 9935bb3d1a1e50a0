// Aligned text tables for the control files: cells are added row by row,
// every column is as wide as its widest cell (and at least the minimum
// width), and the table renders as lines of padded cells.
//
// Widths count bytes, not characters: a cell with multi-byte UTF-8 text lines
// up by bytes. A table belongs to one generation of a file's text and is used
// by one thread.

#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

class TextTable {
 public:
  explicit TextTable(std::uint64_t minimumWidth) : minimumWidth_(minimumWidth) {}

  // Appends a cell to the open row, opening a new row when none is open.
  void addCell(std::string text);
  // Closes the open row (an empty one when none is open) and widens the
  // columns to its cells; a row longer than those before adds columns of the
  // minimum width first.
  void endRow();
  // The number in decimal and six cells, as one row.
  void addRow(std::int64_t number, std::string cell1, std::string cell2, std::string cell3,
              std::string cell4, std::string cell5, std::string cell6);

  // Every row on a line of its own, "\n" between rows and none after the
  // last: `prefix`, then each cell padded with blanks to its column's width
  // (blanks before it when `rightAligned`, after it otherwise) and followed
  // by two blanks. A cell of a row not yet ended that lies beyond the known
  // columns is written unpadded.
  std::string render(const std::string& prefix, bool rightAligned) const;

 private:
  const std::uint64_t minimumWidth_;
  bool rowOpen_ = false;
  std::vector<std::uint64_t> columnWidths_;
  std::vector<std::vector<std::string>> rows_;
};

// A value as stream insertion writes it, for cells made of numbers and other
// printable values.
template <typename T>
std::string toString(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}
