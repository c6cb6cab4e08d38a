// libqrencode, opened on first use: the QR codes of sign-in links.
#pragma once

#include <qrencode.h>

#include "libs/lazy_api.h"

#define NORVEL_QRENCODE_ENTRIES(X) \
  X(QRcode_encodeData)             \
  X(QRcode_free)

namespace norvel::libs {

struct QrencodeApi {
  NORVEL_LIB_TABLE(NORVEL_QRENCODE_ENTRIES)
};
LazyApi<QrencodeApi>& Qrencode();

}  // namespace norvel::libs

#ifndef NORVEL_LIBS_UNREDIRECTED
#define QRcode_encodeData (::norvel::libs::Qrencode().api.QRcode_encodeData)
#define QRcode_free (::norvel::libs::Qrencode().api.QRcode_free)
#endif
