/* The agent kernel's C interface.
 *
 * All strings are NUL-terminated UTF-8. A NULL string argument reads as the
 * empty string. Functions return NULL on success; a non-NULL result is an
 * error text allocated with malloc that the caller releases with free().
 * Strings stored through `out` are allocated the same way and owned by the
 * caller; `*out` is written only on success.
 */
#ifndef NORVEL_MOBILE_H
#define NORVEL_MOBILE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NORVEL_EXPORT __attribute__((visibility("default")))
#else
#define NORVEL_EXPORT
#endif

/* Receives one frame (with its trailing line feed). The text is valid only
 * during the call. The callback runs while the kernel holds its output lock:
 * it must copy what it keeps, return promptly and never call back into the
 * kernel. */
typedef void (*frame_callback)(char* frame);

/* Starts the kernel unless one runs (then returns NULL and changes nothing). */
NORVEL_EXPORT char* MobileStart(char* dataDir, char* cacheDir, char* version, frame_callback callback);
/* Hands one frame (exactly one JSON value) to the running kernel. */
NORVEL_EXPORT char* MobileSend(char* frameText);
/* Stops the running kernel, if any, and waits until it has shut down. */
NORVEL_EXPORT void MobileStop(void);
/* Newest stable release tag; needs no running kernel. */
NORVEL_EXPORT char* MobileReleaseTag(char** out);
/* Download address of the iOS asset of `tag`; skipSite non-zero skips the
 * download site. Needs no running kernel. */
NORVEL_EXPORT char* MobileReleaseURL(char* tag, int skipSite, char** out);

/* Calls callback with frame. */
NORVEL_EXPORT void deliver(frame_callback callback, char* frame);

#ifdef __cplusplus
}
#endif

#endif /* NORVEL_MOBILE_H */
