/* libtovix: control of a signal multiplexer (a chain of switching modules
 * with two lines, A and B) over a serial port, UDP or a network adapter. */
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

/* Result codes of every export and transport operation. -2 is unassigned. */
enum {
    result_ok = 0,
    result_error = -1,
    result_value_error = -3,
    result_nodevice = -4,
    result_timeout = -5
};

/* Levels handed to the logging callback. */
enum {
    loglevel_error = 1,
    loglevel_warning = 2,
    loglevel_info = 3,
    loglevel_debug = 4
};

/* message is null when the line could not be converted in the current locale.
 * It belongs to the library and is freed when the callback returns. */
typedef void (*tovix_logging_callback_t)(int loglevel, const wchar_t *message, void *user_data);

/* Allocates the text handed out by tovix_get_profile; the caller frees it. */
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

TOVIX_API int tovix_open_device(const char *uri);
TOVIX_API int tovix_close_device(const int *handle);
/* Writes "1.0.0" and a NUL: the buffer holds at least 6 bytes. */
TOVIX_API int tovix_libversion(char *version);

TOVIX_API int tovix_get_identity_information(int handle, identity_information_t *info);
TOVIX_API int tovix_get_chain_structure(int handle, chain_structure_t *chain);
TOVIX_API int tovix_get_channel_for_line_a(int handle, channel_for_line_t *channel);
TOVIX_API int tovix_set_channel_for_line_a(int handle, const channel_for_line_t *channel);
TOVIX_API int tovix_get_channel_for_line_b(int handle, channel_for_line_t *channel);
TOVIX_API int tovix_set_channel_for_line_b(int handle, const channel_for_line_t *channel);
TOVIX_API int tovix_all_channels_off(int handle);
TOVIX_API int tovix_save_settings(int handle);
TOVIX_API int tovix_read_settings(int handle);
TOVIX_API int tovix_reset(int handle);

/* Both lines as a JSON document; *profile is allocated with allocate. */
TOVIX_API int tovix_get_profile(int handle, char **profile, tovix_allocate_t allocate);
/* profile: one JSON object, then only white space; otherwise nothing is sent. */
TOVIX_API int tovix_set_profile(int handle, const char *profile);

/* A null callback switches logging off. Returns once no other thread still
 * runs the callback it replaces, so its user data may then be freed: do not
 * call it while holding a lock that the callback takes. */
TOVIX_API void tovix_set_logging_callback(tovix_logging_callback_t callback, void *user_data);
/* Ready-made callbacks: print errors and warnings to stderr. */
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
