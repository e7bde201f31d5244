"""The tovix package against tovix-sim, over a pseudo-terminal and over UDP.

TOVIX_SIM names the tovix-sim program and TOVIX_LIBRARY the library to load.
"""

import logging
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tovix

SIM = os.environ.get("TOVIX_SIM", "tovix-sim")
SERIAL = 0x5EED


class Simulator:
    """A running tovix-sim; uris are the URIs it printed."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            [SIM, "--udp", "0", "--serial", hex(SERIAL), "--modules", "3,5", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.uris = [self.process.stdout.readline().strip() for _ in range(2)]
        if not all(self.uris):
            self.stop()
            raise RuntimeError(f"{SIM} did not start")

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class DeviceCases:
    """Every device feature, run once per transport by the subclasses."""

    transport = 0  # index into the simulator's URIs

    @classmethod
    def setUpClass(cls) -> None:
        cls.sim = Simulator()
        cls.uri = cls.sim.uris[cls.transport]

    @classmethod
    def tearDownClass(cls) -> None:
        cls.sim.stop()

    def setUp(self) -> None:
        self.device = tovix.Device(self.uri)
        self.addCleanup(self.device.close)
        self.device.all_off()

    def test_identity_and_chain(self) -> None:
        identity = self.device.identity()
        self.assertEqual(identity.text1, "tovix-sim")
        self.assertEqual(identity.text2, "simulated device")  # all 16 bytes, no terminator
        self.assertEqual(identity.group3, (2, 0, 0))
        self.assertEqual(identity.value32, SERIAL)
        self.assertEqual(identity.tail, bytes(8))
        chain = self.device.chain()
        self.assertEqual((chain.modules, chain.channels), (2, (3, 5)))
        self.assertEqual(chain.block_b, bytes(16))

    def test_lines_keep_what_was_set(self) -> None:
        reserved = bytes(range(1, 15))
        self.device.line_a = tovix.Line(1, 3, reserved)
        self.device.line_b = tovix.Line(module=2, channel=5)
        self.assertEqual(self.device.line_a, tovix.Line(1, 3, reserved))
        self.assertEqual(self.device.line_b, tovix.Line(2, 5))
        self.device.save()
        self.device.all_off()
        self.assertEqual(self.device.line_a, tovix.Line(0, 0, reserved))
        self.device.read_settings()
        self.assertEqual(self.device.line_b, tovix.Line(2, 5))
        self.device.all_off()
        self.device.reset()  # back to the saved state
        self.assertEqual(self.device.line_a, tovix.Line(1, 3, reserved))

    def test_rejected_value_raises_device_value_error_and_changes_nothing(self) -> None:
        self.device.line_a = tovix.Line(1, 1)
        with self.assertRaises(tovix.DeviceValueError) as caught:
            self.device.line_a = tovix.Line(3, 1)  # the chain has two modules
        self.assertIsInstance(caught.exception, tovix.TovixError)
        self.assertEqual(caught.exception.code, -3)
        self.assertIn("result_value_error", str(caught.exception))
        self.assertEqual(self.device.line_a, tovix.Line(1, 1))

    def test_profile_round_trip(self) -> None:
        self.device.line_a = tovix.Line(2, 4)
        profile = self.device.profile()
        self.assertEqual(profile["channel_for_line_a"], {"ChannelNumber": 4, "ModuleNumber": 2, "Reserved": [0] * 14})
        profile["channel_for_line_b"]["ModuleNumber"] = 1
        profile["channel_for_line_b"]["ChannelNumber"] = 2
        self.device.set_profile(profile)
        self.assertEqual(self.device.line_b, tovix.Line(1, 2))
        self.device.set_profile('{"channel_for_line_a": {"ChannelNumber": 1, "ModuleNumber": 1, '
                                '"Reserved": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}')
        self.assertEqual(self.device.line_a, tovix.Line(1, 1))

    def test_bad_profiles_raise(self) -> None:
        for text in ("[1, 2]", "", '{"channel_for_line_a": {"ModuleNumber": 1}}'):
            with self.subTest(text=text), self.assertRaises(tovix.TovixError) as caught:
                self.device.set_profile(text)
            self.assertEqual(caught.exception.code, -1)

    def test_closed_device(self) -> None:
        self.device.close()  # a serial port is opened by one handle at a time
        with tovix.Device(self.uri) as device:
            self.assertEqual(device.chain().modules, 2)
        self.assertTrue(device.closed)
        with self.assertRaises(tovix.TovixError):
            device.identity()
        device.close()  # again: nothing happens
        device.reopen()
        self.assertEqual(device.chain().modules, 2)
        device.close()


class OverPseudoTerminal(DeviceCases, unittest.TestCase):
    transport = 0


class OverUdp(DeviceCases, unittest.TestCase):
    transport = 1


class Failures(unittest.TestCase):
    def test_failures_carry_the_librarys_cause_line(self) -> None:
        with self.assertRaises(tovix.TovixError) as caught:
            tovix.Device("com:/dev/no-such-port")
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.reason, "cannot open com:/dev/no-such-port: no such port /dev/no-such-port: "
                         "is the device plugged in? (ls /dev/ttyUSB* /dev/ttyACM*)")
        self.assertEqual(str(caught.exception), caught.exception.reason + " (result_error, -1)")
        with self.assertRaises(tovix.TovixError) as caught:
            tovix.Device("udp://127.0.0.1")
        self.assertEqual(caught.exception.reason, "cannot open udp://127.0.0.1: no port given: "
                         "write udp://HOST:PORT with a port from 1 to 65535")

    def test_rejected_value_names_the_line_and_the_values_sent(self) -> None:
        sim = Simulator()
        self.addCleanup(sim.stop)
        with tovix.Device(sim.uris[1]) as device:
            with self.assertRaises(tovix.DeviceValueError) as caught:
                device.line_b = tovix.Line(module=9, channel=7)
        self.assertEqual(caught.exception.reason, f"setting line B to module 9, channel 7 (schb) on {sim.uris[1]} "
                         "failed: the device rejected the value (errv)")

    def test_lost_link_raises_no_device_and_reopen_recovers(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "sim")
            first = Simulator("--link", link)
            device = tovix.Device("com:" + link)
            self.addCleanup(device.close)
            self.assertEqual(device.identity().value32, SERIAL)
            first.stop()
            self.assertFalse(os.path.lexists(link))  # removed when the simulator stops
            with self.assertRaises(tovix.NoDevice) as caught:
                device.identity()
            self.assertEqual(caught.exception.code, -4)
            second = Simulator("--link", link)
            self.addCleanup(second.stop)
            device.reopen()
            self.assertEqual(device.chain().channels, (3, 5))

    def test_version(self) -> None:
        self.assertEqual(tovix.version(), "1.0.0")

    def test_line_checks_its_fields(self) -> None:
        for bad in (dict(module=256, channel=0), dict(module=0, channel=-1), dict(module=1, channel=1, reserved=b"x")):
            with self.subTest(**bad), self.assertRaises(ValueError):
                tovix.Line(**bad)


class LogBridge(unittest.TestCase):
    def tearDown(self) -> None:
        tovix.remove_log_bridge()

    def test_lines_reach_logging_only_while_installed(self) -> None:
        tovix.install_log_bridge()
        with self.assertLogs("tovix", level="ERROR") as logs:
            with self.assertRaises(tovix.TovixError):
                tovix.Device("bogus:thing")
        self.assertTrue(any(r.levelno == logging.ERROR and "unknown device" in r.getMessage() for r in logs.records),
                        logs.output)
        tovix.remove_log_bridge()
        with self.assertNoLogs("tovix", level="DEBUG"):
            with self.assertRaises(tovix.TovixError):
                tovix.Device("bogus:thing")

    def test_install_and_remove_while_other_threads_log(self) -> None:
        stop = threading.Event()
        errors = []

        def open_failing() -> None:
            while not stop.is_set():
                try:
                    tovix.Device("com:/dev/no-such-port")
                except tovix.TovixError as error:
                    if "no such port /dev/no-such-port" not in str(error):
                        errors.append(str(error))

        threads = [threading.Thread(target=open_failing) for _ in range(3)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            tovix.install_log_bridge()
            tovix.remove_log_bridge()
        stop.set()
        for t in threads:
            t.join(timeout=10)
        self.assertEqual(errors, [])  # each thread kept its own error line


class CommandLine(unittest.TestCase):
    def run_module(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "tovix", *args], capture_output=True, text=True, timeout=60)

    def test_info_and_mistakes(self) -> None:
        sim = Simulator()
        self.addCleanup(sim.stop)
        result = self.run_module(sim.uris[1], "info")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("text1: tovix-sim", result.stdout)
        self.assertIn(f"value32: {SERIAL}", result.stdout)
        result = self.run_module("com:/dev/no-such-port", "info")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no such port /dev/no-such-port", result.stderr)
        self.assertEqual(self.run_module(sim.uris[0]).returncode, 2)
        result = self.run_module("--version")
        self.assertEqual((result.returncode, result.stdout), (0, f"tovix-py {tovix.__version__} (libtovix 1.0.0)\n"))


if __name__ == "__main__":
    unittest.main()
