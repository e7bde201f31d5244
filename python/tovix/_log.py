"""The library's log lines: the cause line of each thread's current call, and the bridge to logging."""

import atexit
import logging
import re
import threading
from typing import Optional

from ._library import LOG_CALLBACK, library

logger = logging.getLogger("tovix")
logger.addHandler(logging.NullHandler())

# Callback levels 1 (error) to 4 (debug).
_PYTHON_LEVELS = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG}
# "MM-DD HH:MM:SS.mmm PPPPP TTTTT L message": the message without its context.
_LINE = re.compile(r"\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d +\d+ +\d+ \S (.*)", re.DOTALL)

_state_lock = threading.Lock()
_bridge_on = False
_installed = False
_per_thread = threading.local()


def _message(line: Optional[str]) -> str:
    if line is None:
        return "(log line not representable in the current locale)"
    match = _LINE.fullmatch(line)
    # Some lines end in ": " where no system error text follows.
    return (match.group(1) if match else line).rstrip(": ")


def _deliver(level: int, line: Optional[str], _user_data: Optional[int]) -> None:
    # Runs on whichever thread logs, while the library may hold a device lock:
    # it only records and forwards, and calls nothing of the library.
    try:
        message = _message(line)
        # A failed call ends with the line that names the URI, the cause and what to do.
        if level == 1 and line is not None:
            _per_thread.error_line = message
        if _bridge_on:
            logger.log(_PYTHON_LEVELS.get(level, logging.DEBUG), "%s", message)
    except Exception:  # an exception must not unwind into the library
        pass


_callback = LOG_CALLBACK(_deliver)  # kept alive for as long as it is installed


def _stop_delivery() -> None:
    # Returns once no other thread still runs the callback, so none can enter
    # the interpreter while it shuts down.
    global _installed
    with _state_lock:
        if _installed:
            library().tovix_set_logging_callback(LOG_CALLBACK(), None)
            _installed = False


def ensure_capture() -> None:
    """Installs the library's log callback once (error lines are kept per thread)."""
    global _installed
    with _state_lock:
        if not _installed:
            library().tovix_set_logging_callback(_callback, None)
            _installed = True
            atexit.register(_stop_delivery)


def forget_error_line() -> None:
    _per_thread.error_line = None


def error_line() -> Optional[str]:
    """The last error line the library logged on this thread since forget_error_line()."""
    return getattr(_per_thread, "error_line", None)


def install_log_bridge() -> None:
    """Sends the library's log lines to the logger "tovix" (error, warning, info, debug).

    Safe to call from any thread, at any time, any number of times.
    """
    global _bridge_on
    ensure_capture()
    with _state_lock:
        _bridge_on = True


def remove_log_bridge() -> None:
    """Stops sending the library's log lines to logging; safe from any thread."""
    global _bridge_on
    with _state_lock:
        _bridge_on = False
