/*
 * Collects cells into rows and measures columns as each row ends, so that render, called after the
 * last endRow, can pad early rows to widths set by later ones.
 */
#include "controlfiles/text_table.h"

#include <algorithm>
#include <utility>

void TextTable::addCell(std::string text) {
  if (!rowOpen_) {
    rows_.emplace_back();
    rowOpen_ = true;
  }
  rows_.back().push_back(std::move(text));
}

void TextTable::endRow() {
  // Ending a row without cells still adds one, which renders as the prefix alone.
  if (!rowOpen_) {
    rows_.emplace_back();
  }
  const std::vector<std::string>& row = rows_.back();
  if (row.size() > columnWidths_.size()) {
    columnWidths_.resize(row.size(), minimumWidth_);
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    // With minimum width 4, the row "ab", "status" gives widths 4 and 6; left-aligned, "ab" then
    // gets two padding blanks plus the two separators.
    columnWidths_[i] = std::max<std::uint64_t>(columnWidths_[i], row[i].size());
  }
  rowOpen_ = false;
}

void TextTable::addRow(std::int64_t number, std::string cell1, std::string cell2, std::string cell3,
                       std::string cell4, std::string cell5, std::string cell6) {
  addCell(std::to_string(number));
  addCell(std::move(cell1));
  addCell(std::move(cell2));
  addCell(std::move(cell3));
  addCell(std::move(cell4));
  addCell(std::move(cell5));
  addCell(std::move(cell6));
  endRow();
}

std::string TextTable::render(const std::string& prefix, bool rightAligned) const {
  std::string text;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r != 0) {
      text += '\n';
    }
    text += prefix;
    const std::vector<std::string>& row = rows_[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::size_t padding = 0;
      // Cells of a row still open are not measured yet and may be wider than their column; without
      // this test the unsigned subtraction would wrap.
      if (i < columnWidths_.size() && columnWidths_[i] > row[i].size()) {
        padding = columnWidths_[i] - row[i].size();
      }
      if (rightAligned) {
        text.append(padding, ' ');
      }
      text += row[i];
      if (!rightAligned) {
        text.append(padding, ' ');
      }
      text += "  ";
    }
  }
  return text;
}
