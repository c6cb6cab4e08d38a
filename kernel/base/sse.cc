/*
 * Creates the oversized-event error on first use and shares it.
 */
#include "base/sse.h"

namespace norvel::sse {

const Error& ErrEventTooLarge() {
  static const Error e = Error::New("sse: event data too large");
  return e;
}

}  // namespace norvel::sse
