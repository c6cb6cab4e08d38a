// Failed network requests in words a person can act on.
#pragma once

#include "base/error.h"

namespace norvel::i18n {

// A request that failed on its way (name lookup, connection, TLS, transfer,
// time limit) as where and why in plain words, in the process-wide locale,
// followed by " · " and the transport's own text; the cause is kept. Any
// other error is answered as it is.
Error ExplainNetworkFailure(const Error& err);

}  // namespace norvel::i18n
