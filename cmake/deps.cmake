# Third-party libraries, all from Debian packages (scripts/setup installs them).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# The order in which spreadsheet formulas compare texts.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)
# The WeChat sign-in code.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
find_library(GIF_LIBRARY gif REQUIRED)
find_library(DATE_TZ_LIBRARY date-tz REQUIRED)
# Name lookups of the mail client.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# Test HTTP servers only (never linked into the kernel library).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The ECMAScript interpreter of code mode (its C interface only).
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
# The system-call filter of the script worker.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
