/*
 * Converts between spreadsheet cell names and one-based column and row numbers. The plain helpers
 * scan the text and report failure as 0 or false, without building an error; the Result functions
 * wrap them and turn failure into a message. Both directions keep to the limits kMaxColumns and
 * kMaxRows.
 */
#include "office/xlsx/cellref.h"

#include "base/strings.h"

namespace norvel::office {

int columnNumberOf(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return 0;
  int n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return 0;
    // Base 26 without a zero digit: "AB" is 1 * 26 + 2 = 28. Three letters reach at most 18278, so
    // n can't overflow before the bound is checked.
    n = n * 26 + (c - 'A' + 1);
  }
  return n <= kMaxColumns ? n : 0;
}

void appendColumnName(std::string& out, int col) {
  char buf[4];
  int i = 4;
  while (col > 0 && i > 0) {
    // Subtracting 1 first puts Z at remainder 25: 28 gives B, then 1 gives A.
    int r = (col - 1) % 26;
    buf[--i] = static_cast<char>('A' + r);
    col = (col - 1) / 26;
  }
  out.append(buf + i, static_cast<size_t>(4 - i));
}

bool splitCellName(std::string_view name, int* col, int* row) {
  size_t i = 0;
  while (i < name.size() && ((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z')))
    i++;
  int c = columnNumberOf(name.substr(0, i));
  // Seven digits are enough for 1048576 and keep r from overflowing.
  if (c == 0 || i == name.size() || name.size() - i > 7) return false;
  int r = 0;
  for (size_t j = i; j < name.size(); j++) {
    if (name[j] < '0' || name[j] > '9') return false;
    r = r * 10 + (name[j] - '0');
  }
  if (r < 1 || r > kMaxRows || name[i] == '0') return false;
  *col = c;
  *row = r;
  return true;
}

Result<int> columnNumber(std::string_view letters) {
  int n = columnNumberOf(letters);
  if (n == 0) return Error::New("invalid column name " + str::Quote(letters));
  return n;
}

Result<std::string> columnName(int col) {
  if (col < 1 || col > kMaxColumns) {
    return Error::New(str::Sprintf(
        "the column number must be greater than or equal to 1 and less than or equal to %d",
        kMaxColumns));
  }
  std::string out;
  appendColumnName(out, col);
  return out;
}

Result<std::string> cellName(int col, int row) {
  NORVEL_ASSIGN_OR_RETURN(std::string out, columnName(col));
  if (row < 1 || row > kMaxRows) {
    return Error::New(str::Sprintf("invalid row number %d: rows are 1 to %d", row, kMaxRows));
  }
  out += std::to_string(row);
  return out;
}

Result<std::pair<int, int>> cellCoordinates(std::string_view name) {
  int c = 0, r = 0;
  if (!splitCellName(name, &c, &r)) {
    return Error::New("cannot convert cell " + str::Quote(name) + " to coordinates");
  }
  return std::make_pair(c, r);
}

}  // namespace norvel::office
