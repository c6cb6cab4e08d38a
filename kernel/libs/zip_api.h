// libzip, opened on first use: reading and writing Office packages.
#pragma once

#include <zip.h>

#include "libs/lazy_api.h"

// The list is expanded twice in ZipApi: once to declare the slots and once to visit them with
// their names as text. That text is the symbol looked up in the library, so the spelling must be
// exactly that of zip.h.
#define NORVEL_ZIP_ENTRIES(X)         \
  X(zip_close)                        \
  X(zip_discard)                      \
  X(zip_error_fini)                   \
  X(zip_error_init)                   \
  X(zip_error_init_with_code)         \
  X(zip_error_strerror)               \
  X(zip_fclose)                       \
  X(zip_fdopen)                       \
  X(zip_file_add)                     \
  X(zip_file_extra_field_get)         \
  X(zip_file_extra_field_set)         \
  X(zip_file_extra_fields_count)      \
  X(zip_file_get_comment)             \
  X(zip_file_get_error)               \
  X(zip_file_get_external_attributes) \
  X(zip_file_set_comment)             \
  X(zip_file_set_external_attributes) \
  X(zip_file_set_mtime)               \
  X(zip_fopen_index)                  \
  X(zip_fread)                        \
  X(zip_get_error)                    \
  X(zip_get_name)                     \
  X(zip_get_num_entries)              \
  X(zip_open_from_source)             \
  X(zip_set_file_compression)         \
  X(zip_source_buffer)                \
  X(zip_source_buffer_create)         \
  X(zip_source_close)                 \
  X(zip_source_error)                 \
  X(zip_source_free)                  \
  X(zip_source_keep)                  \
  X(zip_source_open)                  \
  X(zip_source_read)                  \
  X(zip_source_stat)                  \
  X(zip_source_zip)                   \
  X(zip_stat_index)                   \
  X(zip_stat_init)                    \
  X(zip_strerror)

namespace norvel::libs {

// The slots start out null and are filled together: bind fills a local table and assigns it whole,
// so a failed load leaves none of them set.
struct ZipApi {
  NORVEL_LIB_TABLE(NORVEL_ZIP_ENTRIES)
};
// Returns the same object on each call. Its Load must have succeeded before any name redirected
// below is called.
LazyApi<ZipApi>& Zip();

}  // namespace norvel::libs

#ifndef NORVEL_LIBS_UNREDIRECTED
// Frees the archive only on success. After a failure the archive is still open and has to be
// released with zip_discard.
#define zip_close (::norvel::libs::Zip().api.zip_close)
#define zip_discard (::norvel::libs::Zip().api.zip_discard)
#define zip_error_fini (::norvel::libs::Zip().api.zip_error_fini)
#define zip_error_init (::norvel::libs::Zip().api.zip_error_init)
#define zip_error_init_with_code (::norvel::libs::Zip().api.zip_error_init_with_code)
// The text belongs to the zip_error_t, so copy it before zip_error_fini.
#define zip_error_strerror (::norvel::libs::Zip().api.zip_error_strerror)
#define zip_fclose (::norvel::libs::Zip().api.zip_fclose)
#define zip_fdopen (::norvel::libs::Zip().api.zip_fdopen)
// On success the archive takes over the source; on failure the caller still owns it and must call
// zip_source_free.
#define zip_file_add (::norvel::libs::Zip().api.zip_file_add)
#define zip_file_extra_field_get (::norvel::libs::Zip().api.zip_file_extra_field_get)
#define zip_file_extra_field_set (::norvel::libs::Zip().api.zip_file_extra_field_set)
#define zip_file_extra_fields_count (::norvel::libs::Zip().api.zip_file_extra_fields_count)
#define zip_file_get_comment (::norvel::libs::Zip().api.zip_file_get_comment)
// Errors of zip_fread are kept in the open entry and read here; zip_get_error reads those of the
// archive.
#define zip_file_get_error (::norvel::libs::Zip().api.zip_file_get_error)
#define zip_file_get_external_attributes \
  (::norvel::libs::Zip().api.zip_file_get_external_attributes)
#define zip_file_set_comment (::norvel::libs::Zip().api.zip_file_set_comment)
#define zip_file_set_external_attributes \
  (::norvel::libs::Zip().api.zip_file_set_external_attributes)
#define zip_file_set_mtime (::norvel::libs::Zip().api.zip_file_set_mtime)
#define zip_fopen_index (::norvel::libs::Zip().api.zip_fopen_index)
#define zip_fread (::norvel::libs::Zip().api.zip_fread)
#define zip_get_error (::norvel::libs::Zip().api.zip_get_error)
#define zip_get_name (::norvel::libs::Zip().api.zip_get_name)
#define zip_get_num_entries (::norvel::libs::Zip().api.zip_get_num_entries)
// Takes over the source on success. A caller that wants to read it after zip_close must first take
// a reference of its own with zip_source_keep.
#define zip_open_from_source (::norvel::libs::Zip().api.zip_open_from_source)
#define zip_set_file_compression (::norvel::libs::Zip().api.zip_set_file_compression)
// Unless told to free the data itself, the source only points at it, so the buffer must live until
// zip_close has written the entry.
#define zip_source_buffer (::norvel::libs::Zip().api.zip_source_buffer)
// Needs no archive, so it reports failure through a zip_error_t.
#define zip_source_buffer_create (::norvel::libs::Zip().api.zip_source_buffer_create)
#define zip_source_close (::norvel::libs::Zip().api.zip_source_close)
#define zip_source_error (::norvel::libs::Zip().api.zip_source_error)
#define zip_source_free (::norvel::libs::Zip().api.zip_source_free)
#define zip_source_keep (::norvel::libs::Zip().api.zip_source_keep)
#define zip_source_open (::norvel::libs::Zip().api.zip_source_open)
#define zip_source_read (::norvel::libs::Zip().api.zip_source_read)
#define zip_source_stat (::norvel::libs::Zip().api.zip_source_stat)
// The entry is read from the other archive when this one is written, so both must stay open until
// then.
#define zip_source_zip (::norvel::libs::Zip().api.zip_source_zip)
#define zip_stat_index (::norvel::libs::Zip().api.zip_stat_index)
// Call this before zip_stat_index or zip_source_stat fills the struct; afterwards a field counts
// only if its bit in valid is set.
#define zip_stat_init (::norvel::libs::Zip().api.zip_stat_init)
#define zip_strerror (::norvel::libs::Zip().api.zip_strerror)
#endif
