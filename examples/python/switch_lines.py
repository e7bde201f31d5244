"""Switches both lines of a device, shows them, and switches everything off.

    python3 switch_lines.py URI
"""

import logging
import sys

import tovix


def main() -> int:
    uri = sys.argv[1] if len(sys.argv) > 1 else "com:/dev/ttyUSB0"
    logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s")
    tovix.install_log_bridge()
    try:
        with tovix.Device(uri) as device:
            identity = device.identity()
            print(f"{identity.text1} {identity.text3}, serial number {identity.value32}")
            print(f"modules: {device.chain().channels}")
            device.line_a = tovix.Line(module=1, channel=2)
            device.line_b = tovix.Line(module=2, channel=1)
            print(f"line A: {device.line_a}\nline B: {device.line_b}")
            try:
                device.line_a = tovix.Line(module=99, channel=1)
            except tovix.DeviceValueError as error:
                print(f"refused as expected: {error}")
            device.all_off()
    except tovix.TovixError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
