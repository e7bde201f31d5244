"""tovix-py (or python3 -m tovix) URI info|chain|get a|b|profile: a tiny command line."""

import json
import sys
from typing import List, Optional

from . import Device, TovixError, __version__, version

USAGE = "usage: tovix-py URI info | chain | get a|b | profile   (tovix-py --version: the versions)"


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args in (["--help"], ["-h"]):
        print(USAGE)
        return 0
    if args == ["--version"]:
        try:
            library = version()
        except OSError as error:
            library = f"not loaded: {error}"
        print(f"tovix-py {__version__} (libtovix {library})")
        return 0
    if len(args) < 2 or args[1:] not in (["info"], ["chain"], ["get", "a"], ["get", "b"], ["profile"]):
        print(f"tovix-py: expected a URI and a command\n{USAGE}", file=sys.stderr)
        return 2
    uri, command = args[0], args[1:]
    try:
        with Device(uri) as device:
            if command == ["info"]:
                identity = device.identity()
                for name, value in vars(identity).items():
                    print(f"{name}: {value.hex(' ') if isinstance(value, bytes) else value}")
            elif command == ["chain"]:
                chain = device.chain()
                print(f"modules: {chain.modules}, channels: {', '.join(map(str, chain.channels))}")
            elif command[0] == "get":
                line = device.line_a if command[1] == "a" else device.line_b
                print(f"line {command[1].upper()}: module {line.module}, channel {line.channel}")
            else:
                print(json.dumps(device.profile(), indent=2))
    except (TovixError, OSError) as error:
        print(f"tovix-py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
