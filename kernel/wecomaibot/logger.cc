/*
 * Supplies one shared silent logger and fills log placeholders in a single left-to-right pass, so
 * a "%" inside an inserted value is not expanded again.
 */
#include "wecomaibot/logger.h"

namespace norvel::wecomaibot {

std::shared_ptr<Logger> NopLogger() {
  static const std::shared_ptr<Logger> nop = std::make_shared<nopLogger>();
  return nop;
}

std::string FormatLog(std::string_view msg, const LogValues& values) {
  std::string out;
  out.reserve(msg.size() + 16 * values.size());
  size_t next = 0;
  for (size_t i = 0; i < msg.size(); i++) {
    char c = msg[i];
    // A final "%" is copied as it is, which also keeps msg[i + 1] in range.
    if (c != '%' || i + 1 == msg.size()) {
      out += c;
      continue;
    }
    char verb = msg[i + 1];
    if (verb == '%') {
      out += '%';
      i++;
    } else if ((verb == 'd' || verb == 's' || verb == 'v') && next < values.size()) {
      out += values[next++].text;
      i++;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace norvel::wecomaibot
