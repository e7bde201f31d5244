"""Control of a signal multiplexer through libtovix.

    with tovix.Device("udp://127.0.0.1:7000") as device:
        device.line_a = tovix.Line(module=1, channel=3)
"""

from ._log import install_log_bridge, remove_log_bridge
from .device import Chain, Device, Identity, Line, version
from .errors import DeviceTimeout, DeviceValueError, NoDevice, TovixError

__all__ = [
    "Chain", "Device", "DeviceTimeout", "DeviceValueError", "Identity", "Line", "NoDevice",
    "TovixError", "install_log_bridge", "remove_log_bridge", "version",
]
__version__ = "1.0.0"
