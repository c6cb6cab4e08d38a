#include "base/json_record.h"

namespace norvel::json::detail {

Error typeError(ValueRef v, std::string_view field, const char* want) {
  std::string msg = "json: cannot unmarshal ";
  msg += TypeName(v.type());
  if (v.IsNumber()) {
    msg += " ";
    msg += std::string(v.raw().substr(0, 32));
  }
  if (!field.empty()) {
    msg += " into field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error::New(std::move(msg));
}

}  // namespace norvel::json::detail
