"""Result codes as exceptions."""

from typing import Optional

from ._library import RESULT_NAMES, RESULT_NODEVICE, RESULT_TIMEOUT, RESULT_VALUE_ERROR


class TovixError(Exception):
    """A call failed; code is the library's result code (result_error is -1).

    reason is the first error line the library logged during the call (the
    cause, before the lines of its callers), when it logged one.
    """

    def __init__(self, operation: str, code: int, reason: Optional[str] = None) -> None:
        self.operation = operation
        self.code = code
        self.reason = reason
        name = RESULT_NAMES.get(code, "unknown result")
        detail = f"{reason} ({name}, {code})" if reason else f"{name} ({code})"
        super().__init__(f"{operation} failed: {detail}")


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
