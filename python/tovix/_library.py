"""Loads libtovix and declares the exports it uses."""

import ctypes
import os
import threading

RESULT_OK = 0
RESULT_ERROR = -1
RESULT_VALUE_ERROR = -3
RESULT_NODEVICE = -4
RESULT_TIMEOUT = -5

RESULT_NAMES = {
    RESULT_OK: "result_ok",
    RESULT_ERROR: "result_error",
    RESULT_VALUE_ERROR: "result_value_error",
    RESULT_NODEVICE: "result_nodevice",
    RESULT_TIMEOUT: "result_timeout",
}


class IdentityRecord(ctypes.Structure):
    _fields_ = [
        ("Text1", ctypes.c_char * 16),
        ("Text2", ctypes.c_char * 16),
        ("Text3", ctypes.c_char * 16),
        ("Group1A", ctypes.c_uint8),
        ("Group1B", ctypes.c_uint8),
        ("Group1C", ctypes.c_uint16),
        ("Group2A", ctypes.c_uint8),
        ("Group2B", ctypes.c_uint8),
        ("Group2C", ctypes.c_uint16),
        ("Group3A", ctypes.c_uint8),
        ("Group3B", ctypes.c_uint8),
        ("Group3C", ctypes.c_uint16),
        ("Value32", ctypes.c_uint32),
        ("Tail", ctypes.c_uint8 * 8),
    ]


class ChainRecord(ctypes.Structure):
    _fields_ = [
        ("Head", ctypes.c_uint8),
        ("BlockA", ctypes.c_uint8 * 16),
        ("BlockB", ctypes.c_uint8 * 16),
    ]


class LineRecord(ctypes.Structure):
    _fields_ = [
        ("ModuleNumber", ctypes.c_uint8),
        ("ChannelNumber", ctypes.c_uint8),
        ("Reserved", ctypes.c_uint8 * 14),
    ]


assert ctypes.sizeof(IdentityRecord) == 72
assert ctypes.sizeof(ChainRecord) == 33
assert ctypes.sizeof(LineRecord) == 16

LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_wchar_p, ctypes.c_void_p)

_library = None
_load_lock = threading.Lock()


def _declare(lib: ctypes.CDLL) -> None:
    c_int, c_void_p, c_char_p = ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p
    handle_record = {
        "tovix_get_identity_information": IdentityRecord,
        "tovix_get_chain_structure": ChainRecord,
        "tovix_get_channel_for_line_a": LineRecord,
        "tovix_set_channel_for_line_a": LineRecord,
        "tovix_get_channel_for_line_b": LineRecord,
        "tovix_set_channel_for_line_b": LineRecord,
    }
    for name, record in handle_record.items():
        function = getattr(lib, name)
        function.argtypes = [c_int, ctypes.POINTER(record)]
        function.restype = c_int
    for name in ("tovix_all_channels_off", "tovix_save_settings", "tovix_read_settings", "tovix_reset"):
        function = getattr(lib, name)
        function.argtypes = [c_int]
        function.restype = c_int
    lib.tovix_open_device.argtypes = [c_char_p]
    lib.tovix_open_device.restype = c_int
    lib.tovix_close_device.argtypes = [ctypes.POINTER(c_int)]
    lib.tovix_close_device.restype = c_int
    lib.tovix_libversion.argtypes = [ctypes.c_char_p]
    lib.tovix_libversion.restype = c_int
    lib.tovix_get_profile.argtypes = [c_int, ctypes.POINTER(c_void_p), c_void_p]
    lib.tovix_get_profile.restype = c_int
    lib.tovix_set_profile.argtypes = [c_int, c_char_p]
    lib.tovix_set_profile.restype = c_int
    lib.tovix_set_logging_callback.argtypes = [LOG_CALLBACK, c_void_p]
    lib.tovix_set_logging_callback.restype = None


def library() -> ctypes.CDLL:
    """The loaded library: $TOVIX_LIBRARY, else libtovix.so.1 from the system's path.

    Calls through ctypes.CDLL release the GIL, so other Python threads (and the
    log callback on them) run while a call waits for a device.
    """
    global _library
    with _load_lock:
        if _library is not None:
            return _library
        path = os.environ.get("TOVIX_LIBRARY") or "libtovix.so.1"
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            raise OSError(
                f"cannot load {path}: {error} (install libtovix, or name the file in TOVIX_LIBRARY)"
            ) from None
        _declare(lib)
        _library = lib
        return _library


_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None
# The allocation function handed to tovix_get_profile, and its matching free.
MALLOC = ctypes.cast(_libc.malloc, ctypes.c_void_p)
free = _libc.free
