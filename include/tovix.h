/* libtovix: control of a signal multiplexer (a chain of switching modules
 * with two lines, A and B) over a serial port, UDP or a network adapter.
 *
 * Using the library
 * -----------------
 * Open a device by URI with tovix_open_device and keep the handle it returns;
 * every device call takes that handle and returns a result code (below).
 * Close it with tovix_close_device. Link with -ltovix (pkg-config: tovix;
 * CMake: find_package(tovix) and the target tovix::tovix).
 *
 * URIs: "com:/dev/ttyUSB0" (serial port, 115200 baud, 8 data bits, 2 stop
 * bits), "udp://192.168.1.20:7000" (the serial protocol in UDP datagrams; a
 * dotted IPv4 address or a host name, resolved once at open to its IPv4
 * address, and a port from 1 to 65535), "ze-mra://HOST/SERIAL" and
 * "ze-mra:SERIAL" (a device behind a network adapter, by hexadecimal serial
 * number; the second form finds the adapter by broadcast). Schemes ignore
 * case; leading blanks are ignored.
 *
 * URI parameters follow a "?" as name=value pairs joined by "&", in the forms
 * with "//": "com:///dev/ttyUSB0?timeout=300", "udp://10.0.0.5:7000?timeout=300&crc=ignore",
 * "ze-mra://HOST/SERIAL?timeout=2000" ("com:/dev/x?..." takes the whole rest as
 * the path). timeout=MS (1 to 600000 milliseconds) replaces the time limits
 * below: for com: and udp: it is the limit of one exchange and no single read
 * waits longer; for ze-mra: it bounds each wait for the adapter's reply and the
 * opening of the link (connect and handshake). crc=check (the default) or
 * crc=ignore (below). A known name with another value makes the open fail (the
 * log names the parameter and what it accepts); an unknown name is ignored
 * with a warning.
 *
 * Answers (com: and udp:): every payload's CRC-16/MODBUS is checked; an
 * answer whose CRC does not match gives result_error, logs "response CRC
 * mismatch: expected XXXX, received YYYY" and leaves the caller's record as it
 * was (with crc=ignore it is taken as it is, with a warning, for a device that
 * computes its CRC differently). Whatever the device sent before a request
 * (a late or repeated answer) is discarded before the request is written. The
 * protocol carries no request id, so a copy of an earlier answer that arrives
 * while the next request's exchange is running cannot be told apart from that
 * request's own answer. A UDP port on which nothing listens (the host answers
 * "port unreachable") gives result_nodevice at once.
 *
 * Result codes: result_ok (0); result_error (-1: bad or unknown handle, null
 * pointer, a device that could not be opened or closed, an unexpected answer,
 * an I/O error, a lost link to the adapter, a profile that could not be read
 * or applied); result_value_error (-3: the device rejected the request's
 * data); result_nodevice (-4: the device is gone or unreachable, or
 * resynchronising with it failed); result_timeout (-5: an I/O step made no
 * progress within its time limit). -2 is never returned. Every failure is
 * also logged with its reason (see tovix_set_logging_callback): the last
 * error line of a failed open or request, logged on the calling thread, names
 * the device URI, the cause and what to do ("cannot open URI: CAUSE", "WHAT on
 * URI failed: CAUSE"; for a rejected value WHAT names the line and the values
 * sent).
 *
 * How long a call can block, by transport, without timeout= (the profile
 * calls make up to four device calls; README.md names the constant behind
 * each limit):
 *  - com: a read waits at most 10 s for the device's answer; then the library
 *    resynchronises with the device (about 2 s on a silent line) and returns
 *    result_timeout or result_nodevice. A write waits at most 0.5 s for the
 *    port. Open and close return at once (a port held by another program is
 *    refused at once, not waited for).
 *  - udp: each read waits at most 3 s; a silent device is given up after
 *    about 12 s, and resynchronising costs up to about 12 s more. Close
 *    returns at once; open too, but for resolving a host name.
 *  - ze-mra: a request waits at most 30 s for the adapter's reply (then
 *    result_timeout, and that device answers result_error until reopened).
 *    Open waits up to 10 s to connect, 10 s for the secure link's handshake
 *    (plus up to 5 s to find the adapter by broadcast) and 30 s for the
 *    adapter's answer; close waits up to 30 s for the adapter.
 *
 * Threads: every function may be called from any thread. Calls on one handle
 * from several threads are serialised (one request to a device at a time);
 * calls on different handles run in parallel. Close a handle only after the
 * other threads' calls on it have returned: a closed handle's number may be
 * handed out again by a later open.
 *
 * Null pointers: a null pointer given for a pointer parameter gives
 * result_error (and a log line); tovix_set_logging_callback takes a null
 * callback to switch logging off. */
#ifndef TOVIX_H
#define TOVIX_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define TOVIX_API __declspec(dllexport)
#else
#define TOVIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (see above). -2 is unassigned. */
enum { result_ok = 0, result_error = -1, result_value_error = -3, result_nodevice = -4, result_timeout = -5 };

/* Levels handed to the logging callback: errors, warnings, progress, detail. */
enum { loglevel_error = 1, loglevel_warning = 2, loglevel_info = 3, loglevel_debug = 4 };

/* A log callback receives each log line: its level (loglevel_error to
 * loglevel_debug), the line as a wide string "MM-DD HH:MM:SS.mmm PPPPP TTTTT L
 * message" (at most 510 characters, no newline), and the user data given to
 * tovix_set_logging_callback. message is null when the line could not be
 * converted in the current locale (call setlocale first for non-ASCII text).
 * It belongs to the library and is freed when the callback returns. */
typedef void (*tovix_logging_callback_t)(int loglevel, const wchar_t *message, void *user_data);

/* Allocates the text handed out by tovix_get_profile (malloc will do); the
 * caller frees it with the matching function. */
typedef void *(*tovix_allocate_t)(size_t size);

/* Response of "ginf": 72 bytes, little-endian. Texts are not NUL-terminated. */
typedef struct identity_information_t {
    char Text1[16];
    char Text2[16];
    char Text3[16];
    uint8_t Group1A;
    uint8_t Group1B;
    uint16_t Group1C;
    uint8_t Group2A;
    uint8_t Group2B;
    uint16_t Group2C;
    uint8_t Group3A;
    uint8_t Group3B;
    uint16_t Group3C;
    uint32_t Value32;
    uint8_t Tail[8];
} identity_information_t;

/* Response of "gchs": 33 bytes. */
typedef struct chain_structure_t {
    uint8_t Head;
    uint8_t BlockA[16];
    uint8_t BlockB[16];
} chain_structure_t;

/* Line A or B: the module and channel it is switched to. 16 bytes. */
typedef struct channel_for_line_t {
    uint8_t ModuleNumber;
    uint8_t ChannelNumber;
    uint8_t Reserved[14];
} channel_for_line_t;

/* ---- Devices ------------------------------------------------------------- */

/* Opens the device that uri (a NUL-terminated URI, see above) names.
 * Returns its handle (0 or greater), or result_error when the URI is malformed
 * or names an unknown scheme, or the device cannot be opened (the port does
 * not exist or is held by another program, the adapter cannot be reached or
 * does not know the serial number); the log says which. No device command is
 * sent. */
TOVIX_API int tovix_open_device(const char *uri);

/* Closes the device whose handle is stored at *handle. Returns result_ok, or
 * result_error for a null pointer, a negative or unknown handle (never opened,
 * or closed already), or a device that could not be closed cleanly (its
 * handle is gone all the same).
 * It takes a pointer so that the call has the shape of every other release
 * in the library (it receives the caller's variable) and a later version may
 * clear it; today *handle is read and never written: the variable keeps the
 * old number, which no longer names a device. */
TOVIX_API int tovix_close_device(const int *handle);

/* Writes the library version, "1.0.0" and a NUL, into version, which holds at
 * least 6 bytes. Returns result_ok. Touches no device and takes no lock. */
TOVIX_API int tovix_libversion(char *version);

/* ---- Device commands ------------------------------------------------------
 * Each sends one request to the device and returns result_ok or the
 * transport's code: result_error for a negative or unknown handle (nothing is
 * sent), an unexpected answer or an I/O error; result_value_error when the
 * device rejected the request's data; result_nodevice when the device is gone;
 * result_timeout when it did not answer in time. A getter fills its record
 * only on result_ok; after a failure the record is exactly as it was. The
 * handle stays usable after any failure. */

/* Reads the identity record ("ginf", 72 bytes). */
TOVIX_API int tovix_get_identity_information(int handle, identity_information_t *info);
/* Reads the chain structure ("gchs", 33 bytes): Head modules, BlockA[i] the
 * channels of module i + 1. */
TOVIX_API int tovix_get_chain_structure(int handle, chain_structure_t *chain);
/* Reads what line A is switched to ("gcha"). */
TOVIX_API int tovix_get_channel_for_line_a(int handle, channel_for_line_t *channel);
/* Switches line A ("scha"): the record's 16 bytes are sent unchanged and
 * unchecked; a module or channel the device does not have is the device's to
 * refuse (result_value_error). */
TOVIX_API int tovix_set_channel_for_line_a(int handle, const channel_for_line_t *channel);
/* Reads what line B is switched to ("gchb"). */
TOVIX_API int tovix_get_channel_for_line_b(int handle, channel_for_line_t *channel);
/* Switches line B ("schb"), as tovix_set_channel_for_line_a. */
TOVIX_API int tovix_set_channel_for_line_b(int handle, const channel_for_line_t *channel);
/* Switches all channels off ("aoff"). */
TOVIX_API int tovix_all_channels_off(int handle);
/* Tells the device to save its settings ("save"). */
TOVIX_API int tovix_save_settings(int handle);
/* Tells the device to read its saved settings ("read"). */
TOVIX_API int tovix_read_settings(int handle);
/* Resets the device ("rest"). */
TOVIX_API int tovix_reset(int handle);

/* ---- Profiles: both lines as one JSON document (format: README) ---------- */

/* Reads line A and line B and hands out the document: calls allocate once
 * with its length plus one, stores the buffer in *profile and writes the text
 * and a NUL into it, even when a read failed (the failed line then shows
 * values that mean nothing). The caller frees *profile after every call that
 * set it. Returns result_ok when both lines were read, otherwise result_error
 * (the transport's own code is not passed on; the log has it). When allocate
 * returns null, the result is result_error and *profile is null. Makes two
 * device calls. */
TOVIX_API int tovix_get_profile(int handle, char **profile, tovix_allocate_t allocate);

/* Applies a NUL-terminated JSON profile: for each line object present, reads
 * the line, replaces the members given and sends it back (at most "gcha",
 * "scha", "gchb", "schb", in that order). Returns result_ok when every line
 * present was applied completely; result_error for a text that is not one JSON
 * object followed only by white space (nothing is sent), a line object with a missing or malformed member
 * (its valid members are still applied), or a failed read or set. Makes up
 * to four device calls; another thread's calls on the same device may come
 * in between them. */
TOVIX_API int tovix_set_profile(int handle, const char *profile);

/* ---- Logging -------------------------------------------------------------- */

/* Installs callback to receive the library's log lines (with user_data), or
 * switches logging off when callback is null (the default). The library
 * writes nothing to standard error or standard output itself: every line,
 * the secure link's too, goes to this callback or nowhere. Each call
 * replaces the previous installation; it may be called at any time, from any
 * thread.
 * It returns once no other thread still runs the callback it replaces, so the
 * old user data may be freed then: do not call it while holding a lock that
 * the callback takes.
 * The callback runs on whichever thread logs (application threads inside any
 * call, and the secure link's own receive threads), possibly on several at
 * once, and possibly while the library holds the lock of the device being
 * served: it must be reentrant. From inside it, call only
 * tovix_set_logging_callback (it then returns at once), the two ready-made
 * callbacks and tovix_libversion; never another function of this library, and
 * never wait for a thread that does. */
TOVIX_API void tovix_set_logging_callback(tovix_logging_callback_t callback, void *user_data);

/* Ready-made callbacks: print errors and warnings (levels 1 and 2) and a
 * newline to stderr, through narrow (fprintf "%ls") or wide (fwprintf)
 * output; a null message prints "(log line not representable in the current
 * locale)". user_data is ignored. Use one of the two consistently: a stream
 * keeps the orientation of its first output. */
TOVIX_API void tovix_logging_callback_stderr_narrow(int loglevel, const wchar_t *message, void *user_data);
TOVIX_API void tovix_logging_callback_stderr_wide(int loglevel, const wchar_t *message, void *user_data);

#ifdef __cplusplus
}
#endif

/* The records are the device payloads byte for byte. */
#ifdef __cplusplus
#define TOVIX_STATIC_ASSERT static_assert
#else
#define TOVIX_STATIC_ASSERT _Static_assert
#endif
TOVIX_STATIC_ASSERT(sizeof(identity_information_t) == 72, "identity_information_t is 72 bytes");
TOVIX_STATIC_ASSERT(offsetof(identity_information_t, Group1C) == 50, "Group1C at 50");
TOVIX_STATIC_ASSERT(offsetof(identity_information_t, Value32) == 60, "Value32 at 60");
TOVIX_STATIC_ASSERT(offsetof(identity_information_t, Tail) == 64, "Tail at 64");
TOVIX_STATIC_ASSERT(sizeof(chain_structure_t) == 33, "chain_structure_t is 33 bytes");
TOVIX_STATIC_ASSERT(offsetof(chain_structure_t, BlockB) == 17, "BlockB at 17");
TOVIX_STATIC_ASSERT(sizeof(channel_for_line_t) == 16, "channel_for_line_t is 16 bytes");
TOVIX_STATIC_ASSERT(offsetof(channel_for_line_t, Reserved) == 2, "Reserved at 2");
#undef TOVIX_STATIC_ASSERT

#endif
