/*
 * Holds the one process-wide LazyApi object per library and the wording of a failed load. Calling
 * an accessor only builds its object; the file is opened by Load. The define must precede the
 * includes, so that the library headers' names stay plain here.
 */
#define NORVEL_LIBS_UNREDIRECTED
#include "i18n/i18n.h"
#include "libs/gif_api.h"
#include "libs/png_api.h"
#include "libs/qrencode_api.h"
#include "libs/turbojpeg_api.h"
#include "libs/zip_api.h"

#if !defined(NORVEL_GIF_LIBRARY) || !defined(NORVEL_PNG_LIBRARY) ||            \
    !defined(NORVEL_QRENCODE_LIBRARY) || !defined(NORVEL_TURBOJPEG_LIBRARY) || \
    !defined(NORVEL_ZIP_LIBRARY)
#error "the NORVEL_*_LIBRARY definitions name the libraries' files"
#endif

namespace norvel::libs {

// The library's label comes first, then the underlying message, so the cause stays readable behind
// the name.
Error LoadFailed(std::string_view library, const Error& why) {
  return i18n::E("无法载入 {library}：{error}", {"library", library, "error", why.Message()});
}

// Never destroyed: a call may still run during exit.
#define NORVEL_LIB_ACCESSOR(Api, Name, label, file) \
  LazyApi<Api>& Name() {                            \
    static auto* l = new LazyApi<Api>(label, file); \
    return *l;                                      \
  }
// The object's binder captures its address, so it must never move; the accessors hand out
// references.
NORVEL_LIB_ACCESSOR(GifApi, Gif, "giflib", NORVEL_GIF_LIBRARY)
NORVEL_LIB_ACCESSOR(PngApi, Png, "libpng", NORVEL_PNG_LIBRARY)
NORVEL_LIB_ACCESSOR(QrencodeApi, Qrencode, "libqrencode", NORVEL_QRENCODE_LIBRARY)
NORVEL_LIB_ACCESSOR(TurboJpegApi, TurboJpeg, "libturbojpeg", NORVEL_TURBOJPEG_LIBRARY)
NORVEL_LIB_ACCESSOR(ZipApi, Zip, "libzip", NORVEL_ZIP_LIBRARY)
#undef NORVEL_LIB_ACCESSOR

}  // namespace norvel::libs
