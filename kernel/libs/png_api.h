// libpng, opened on first use: reading and writing PNG files.
#pragma once

#include <png.h>

#include "libs/lazy_api.h"

// The png_image names serve reading from memory; the others serve writing through a png_struct.
// bind copies the table into api only when no symbol is reported missing, so one wrong name here
// makes all PNG work fail.
#define NORVEL_PNG_ENTRIES(X)         \
  X(png_create_info_struct)           \
  X(png_create_write_struct)          \
  X(png_destroy_write_struct)         \
  X(png_get_error_ptr)                \
  X(png_get_io_ptr)                   \
  X(png_image_begin_read_from_memory) \
  X(png_image_finish_read)            \
  X(png_image_free)                   \
  X(png_longjmp)                      \
  X(png_set_IHDR)                     \
  X(png_set_longjmp_fn)               \
  X(png_set_write_fn)                 \
  X(png_write_end)                    \
  X(png_write_image)                  \
  X(png_write_info)

namespace norvel::libs {

// The slots take their types from png.h, so the header compiled against must match the library
// file opened at run time.
struct PngApi {
  NORVEL_LIB_TABLE(NORVEL_PNG_ENTRIES)
};
LazyApi<PngApi>& Png();

}  // namespace norvel::libs

#ifndef NORVEL_LIBS_UNREDIRECTED
#define png_create_info_struct (::norvel::libs::Png().api.png_create_info_struct)
// libpng compares the version string passed here with its own and returns NULL when they are
// incompatible.
#define png_create_write_struct (::norvel::libs::Png().api.png_create_write_struct)
#define png_destroy_write_struct (::norvel::libs::Png().api.png_destroy_write_struct)
#define png_get_error_ptr (::norvel::libs::Png().api.png_get_error_ptr)
#define png_get_io_ptr (::norvel::libs::Png().api.png_get_io_ptr)
// A successful begin must be followed by png_image_finish_read, or by png_image_free when the
// image is given up.
#define png_image_begin_read_from_memory \
  (::norvel::libs::Png().api.png_image_begin_read_from_memory)
#define png_image_finish_read (::norvel::libs::Png().api.png_image_finish_read)
#define png_image_free (::norvel::libs::Png().api.png_image_free)
#define png_longjmp (::norvel::libs::Png().api.png_longjmp)
#define png_set_IHDR (::norvel::libs::Png().api.png_set_IHDR)
// The png_jmpbuf macro of png.h expands to a call of this name, so it too goes through the table.
#define png_set_longjmp_fn (::norvel::libs::Png().api.png_set_longjmp_fn)
#define png_set_write_fn (::norvel::libs::Png().api.png_set_write_fn)
#define png_write_end (::norvel::libs::Png().api.png_write_end)
#define png_write_image (::norvel::libs::Png().api.png_write_image)
#define png_write_info (::norvel::libs::Png().api.png_write_info)
#endif
