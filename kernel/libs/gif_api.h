// giflib, opened on first use: decoding GIF files.
#pragma once

#include <gif_lib.h>

#include "libs/lazy_api.h"

// Each name becomes a slot of GifApi and the symbol looked up when giflib opens, so it needs a
// redirect below too. Listed without one, its calls still refer to giflib's own symbol and bypass
// the table.
#define NORVEL_GIF_ENTRIES(X) \
  X(DGifCloseFile)            \
  X(DGifGetExtension)         \
  X(DGifGetExtensionNext)     \
  X(DGifGetImageDesc)         \
  X(DGifGetLine)              \
  X(DGifGetRecordType)        \
  X(DGifOpen)                 \
  X(GifErrorString)

namespace norvel::libs {

struct GifApi {
  NORVEL_LIB_TABLE(NORVEL_GIF_ENTRIES)
};
LazyApi<GifApi>& Gif();

}  // namespace norvel::libs

#ifndef NORVEL_LIBS_UNREDIRECTED
// These must follow the struct, whose slots are declared from the plain names. Until Gif().Load()
// has succeeded the slot is null, so load and check the error before the first call.
#define DGifCloseFile (::norvel::libs::Gif().api.DGifCloseFile)
#define DGifGetExtension (::norvel::libs::Gif().api.DGifGetExtension)
#define DGifGetExtensionNext (::norvel::libs::Gif().api.DGifGetExtensionNext)
#define DGifGetImageDesc (::norvel::libs::Gif().api.DGifGetImageDesc)
#define DGifGetLine (::norvel::libs::Gif().api.DGifGetLine)
#define DGifGetRecordType (::norvel::libs::Gif().api.DGifGetRecordType)
#define DGifOpen (::norvel::libs::Gif().api.DGifOpen)
#define GifErrorString (::norvel::libs::Gif().api.GifErrorString)
#endif
