"""A device opened by URI."""

import ctypes
import json
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Tuple, Union

from . import _log
from ._library import MALLOC, RESULT_OK, ChainRecord, IdentityRecord, LineRecord, free, library
from .errors import TovixError, error_for


def _text(field: bytes) -> str:
    # ctypes cuts a char array at its first NUL; the device's texts are Latin-1.
    return field.decode("latin-1")


@dataclass(frozen=True)
class Identity:
    """The device's identity record (72 bytes)."""

    text1: str
    text2: str
    text3: str
    group1: Tuple[int, int, int]
    group2: Tuple[int, int, int]
    group3: Tuple[int, int, int]
    value32: int
    tail: bytes


@dataclass(frozen=True)
class Chain:
    """The chain of modules: channels[i] is the channel count of module i + 1."""

    modules: int
    channels: Tuple[int, ...]
    block_a: bytes
    block_b: bytes


@dataclass(frozen=True)
class Line:
    """What line A or B is switched to; module 0 with channel 0 is off."""

    module: int
    channel: int
    reserved: bytes = bytes(14)

    def __post_init__(self) -> None:
        if not (0 <= self.module <= 255 and 0 <= self.channel <= 255):
            raise ValueError("module and channel are numbers from 0 to 255")
        if len(self.reserved) != 14:
            raise ValueError("reserved is 14 bytes")


def _call(operation: str, function: Callable[..., int], *args: Any) -> int:
    """Runs one export; a failed result code becomes an exception."""
    _log.forget_error_line()
    result = function(*args)
    if result < RESULT_OK:
        raise error_for(operation, result, _log.error_line())
    return result


class Device:
    """A device opened by URI (com:/dev/ttyUSB0, udp://HOST:PORT, ze-mra://HOST/SERIAL).

    Use it as a context manager, or call close(). Calls from several threads are
    allowed: the library serialises them per device. A device call blocks up to
    about 10 s (serial, plus resynchronisation), 12 s (UDP) or 30 s (ze-mra).
    """

    def __init__(self, uri: str) -> None:
        self.uri = uri
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        self._open()

    def _open(self) -> None:
        _log.ensure_capture()
        self._handle = _call(f"open {self.uri}", library().tovix_open_device, self.uri.encode())

    def close(self) -> None:
        """Closes the device; closing a closed device does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            _call("close", library().tovix_close_device, ctypes.byref(ctypes.c_int(handle)))

    def reopen(self) -> None:
        """Closes the handle (ignoring a failure) and opens the URI again,
        for example after the device's link was lost."""
        try:
            self.close()
        except TovixError:
            pass
        with self._lock:
            self._open()

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __del__(self) -> None:
        # A device dropped without close() still gives its port back.
        try:
            self.close()
        except Exception:
            pass

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Device({self.uri!r}{', closed' if self.closed else ''})"

    def _h(self) -> int:
        handle = self._handle
        if handle is None:
            raise TovixError("call on a closed device", -1, f"{self.uri} is closed")
        return handle

    def identity(self) -> Identity:
        """The identity record."""
        r = IdentityRecord()
        _call("identity", library().tovix_get_identity_information, self._h(), ctypes.byref(r))
        return Identity(
            _text(r.Text1), _text(r.Text2), _text(r.Text3),
            (r.Group1A, r.Group1B, r.Group1C), (r.Group2A, r.Group2B, r.Group2C),
            (r.Group3A, r.Group3B, r.Group3C), r.Value32, bytes(r.Tail),
        )

    def chain(self) -> Chain:
        """The chain structure."""
        r = ChainRecord()
        _call("chain", library().tovix_get_chain_structure, self._h(), ctypes.byref(r))
        block_a = bytes(r.BlockA)
        return Chain(r.Head, tuple(block_a[: min(r.Head, 16)]), block_a, bytes(r.BlockB))

    def _get_line(self, name: str) -> Line:
        r = LineRecord()
        _call(f"get line {name}", getattr(library(), f"tovix_get_channel_for_line_{name}"), self._h(), ctypes.byref(r))
        return Line(r.ModuleNumber, r.ChannelNumber, bytes(r.Reserved))

    def _set_line(self, name: str, line: Line) -> None:
        if not isinstance(line, Line):
            raise TypeError("a line is set to a tovix.Line")
        r = LineRecord(line.module, line.channel, (ctypes.c_uint8 * 14)(*line.reserved))
        _call(f"set line {name}", getattr(library(), f"tovix_set_channel_for_line_{name}"), self._h(), ctypes.byref(r))

    line_a = property(lambda self: self._get_line("a"), lambda self, line: self._set_line("a", line),
                      doc="Line A: reading asks the device, assigning a Line switches it.")
    line_b = property(lambda self: self._get_line("b"), lambda self, line: self._set_line("b", line),
                      doc="Line B: reading asks the device, assigning a Line switches it.")

    def all_off(self) -> None:
        """Switches all channels off."""
        _call("all off", library().tovix_all_channels_off, self._h())

    def save(self) -> None:
        """Tells the device to save its settings."""
        _call("save", library().tovix_save_settings, self._h())

    def read_settings(self) -> None:
        """Tells the device to read its saved settings."""
        _call("read settings", library().tovix_read_settings, self._h())

    def reset(self) -> None:
        """Resets the device."""
        _call("reset", library().tovix_reset, self._h())

    def profile(self) -> Dict[str, Any]:
        """Both lines as a profile document (channel_for_line_a, channel_for_line_b)."""
        text = ctypes.c_void_p()
        _log.forget_error_line()
        result = library().tovix_get_profile(self._h(), ctypes.byref(text), MALLOC)
        try:
            document = ctypes.string_at(text.value).decode() if text.value else ""
        finally:
            free(text)
        if result != RESULT_OK:
            raise error_for("profile", result, _log.error_line())
        return json.loads(document)

    def set_profile(self, profile: Union[Dict[str, Any], str]) -> None:
        """Applies a profile, given as a dict or as JSON text."""
        text = profile if isinstance(profile, str) else json.dumps(profile)
        _call("set profile", library().tovix_set_profile, self._h(), text.encode())


def version() -> str:
    """The library's version, for example "1.0.0"."""
    buffer = ctypes.create_string_buffer(6)
    library().tovix_libversion(buffer)
    return buffer.value.decode()
