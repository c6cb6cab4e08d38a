// Small helpers shared by the store's row operations.
#pragma once

#include <cstdint>
#include <string>

#include "appdb/store.h"
#include "appdb/table.h"

namespace norvel::appdb {

// " LIMIT n OFFSET m" of a page: size 20 when 0 or less, page 0 or less is
// the first.
inline std::string PageClause(int64_t page, int64_t size) {
  if (size <= 0) size = 20;
  if (page <= 0) page = 1;
  return " LIMIT " + std::to_string(size) + " OFFSET " + std::to_string((page - 1) * size);
}

inline Error asError(const Result<int64_t>& r) { return r.ok() ? Error() : r.error(); }

// A write that reports a missing row as not found.
inline Error requireChanged(const Result<int64_t>& r) {
  if (!r.ok()) return r.error();
  return *r == 0 ? ErrNotFound() : Error();
}

}  // namespace norvel::appdb
