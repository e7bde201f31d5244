"""Result codes as exceptions."""

from typing import Optional

from ._library import RESULT_NAMES, RESULT_NODEVICE, RESULT_TIMEOUT, RESULT_VALUE_ERROR


class TovixError(Exception):
    """A call failed; code is the library's result code (result_error is -1).

    reason is the library's line for the failure, when it logged one: it names
    the device's URI, what was asked (for a rejected value, the line and the
    values sent), the cause and what to do. It is also the message.
    """

    def __init__(self, operation: str, code: int, reason: Optional[str] = None) -> None:
        self.operation = operation
        self.code = code
        self.reason = reason
        name = RESULT_NAMES.get(code, "unknown result")
        text = reason if reason else f"{operation} failed"
        super().__init__(f"{text} ({name}, {code})")


class DeviceValueError(TovixError):
    """The device rejected the request's data (result_value_error, -3)."""


class NoDevice(TovixError):
    """The device is gone or unreachable (result_nodevice, -4)."""


class DeviceTimeout(TovixError):
    """The device did not answer in time (result_timeout, -5)."""


_BY_CODE = {
    RESULT_VALUE_ERROR: DeviceValueError,
    RESULT_NODEVICE: NoDevice,
    RESULT_TIMEOUT: DeviceTimeout,
}


def error_for(operation: str, code: int, reason: Optional[str] = None) -> TovixError:
    """The exception for a failed result code."""
    return _BY_CODE.get(code, TovixError)(operation, code, reason)
