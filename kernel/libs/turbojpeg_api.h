// libturbojpeg, opened on first use: decoding and encoding JPEG files.
#pragma once

#include <turbojpeg.h>

#include "libs/lazy_api.h"

// Adding a function takes an entry here and a redirect below; a redirect without an entry fails to
// compile, as the table has no such member.
#define NORVEL_TURBOJPEG_ENTRIES(X) \
  X(tjCompress2)                    \
  X(tjDecompress2)                  \
  X(tjDecompressHeader3)            \
  X(tjDestroy)                      \
  X(tjFree)                         \
  X(tjGetErrorCode)                 \
  X(tjGetErrorStr2)                 \
  X(tjInitCompress)                 \
  X(tjInitDecompress)

namespace norvel::libs {

struct TurboJpegApi {
  NORVEL_LIB_TABLE(NORVEL_TURBOJPEG_ENTRIES)
};
LazyApi<TurboJpegApi>& TurboJpeg();

}  // namespace norvel::libs

#ifndef NORVEL_LIBS_UNREDIRECTED
// Inside its own expansion a macro's name is not expanded again, so the last tjCompress2 names the
// table's member.
#define tjCompress2 (::norvel::libs::TurboJpeg().api.tjCompress2)
#define tjDecompress2 (::norvel::libs::TurboJpeg().api.tjDecompress2)
#define tjDecompressHeader3 (::norvel::libs::TurboJpeg().api.tjDecompressHeader3)
#define tjDestroy (::norvel::libs::TurboJpeg().api.tjDestroy)
// Buffers that tjCompress2 allocates must be released with this, not with free(), as the library
// may use another allocator.
#define tjFree (::norvel::libs::TurboJpeg().api.tjFree)
#define tjGetErrorCode (::norvel::libs::TurboJpeg().api.tjGetErrorCode)
#define tjGetErrorStr2 (::norvel::libs::TurboJpeg().api.tjGetErrorStr2)
#define tjInitCompress (::norvel::libs::TurboJpeg().api.tjInitCompress)
#define tjInitDecompress (::norvel::libs::TurboJpeg().api.tjInitDecompress)
#endif
