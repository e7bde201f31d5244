"""The programs' command lines, run as a user runs them (paths from TOVIX_CLI,
TOVIX_SIM, TOVIX_ADAPTER and TOVIX_KEYS)."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

CLI = os.environ["TOVIX_CLI"]
SIM = os.environ["TOVIX_SIM"]
PROGRAMS = {"tovix": CLI, "tovix-sim": SIM, "tovix-adapter": os.environ["TOVIX_ADAPTER"],
            "tovix-keys": os.environ["TOVIX_KEYS"], "tovix-hello": os.environ["TOVIX_HELLO"]}
MISSING = "com:/dev/no-such-port"


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


class Simulator:
    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([SIM, "--udp", "0", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.com, self.udp = (self.process.stdout.readline().strip() for _ in range(2))

    def stop(self) -> str:
        """Stops it; returns what it wrote to standard error."""
        self.process.terminate()
        _, err = self.process.communicate(timeout=10)
        return err


class EveryProgram(unittest.TestCase):
    def test_help_version_and_usage_mistakes(self) -> None:
        for name, path in PROGRAMS.items():
            with self.subTest(program=name):
                help_run = run(path, "--help")
                self.assertEqual((help_run.returncode, help_run.stderr), (0, ""))
                self.assertTrue(help_run.stdout.startswith(f"usage: {name}"), help_run.stdout)
                version = run(path, "--version")
                self.assertEqual(version.returncode, 0)
                self.assertEqual(version.stdout, f"{name} (libtovix) 1.0.0\n")
                mistake = run(path, "--frobnicate")
                self.assertEqual(mistake.returncode, 2)
                lines = mistake.stderr.splitlines()
                self.assertEqual(len(lines), 2, mistake.stderr)  # the reason, then a short hint
                self.assertTrue(lines[0].startswith(f"{name}: unknown "), lines[0])
                self.assertIn("--frobnicate" if name != "tovix-hello" else "option", lines[0])
                self.assertTrue(lines[1].startswith(f"usage: {name}"))


class TovixMistakes(unittest.TestCase):
    def test_each_mistake_is_named_before_any_device_is_opened(self) -> None:
        # A URI that cannot be opened: had the tool tried, it would exit with 1.
        cases = [
            ([], "missing URI and command"),
            ([MISSING], f"missing command after {MISSING}"),
            ([MISSING, "frob"], "unknown command frob"),
            ([MISSING, "get", "c"], "line is a or b, not c"),
            ([MISSING, "get"], "missing arguments: get a|b"),
            ([MISSING, "set", "a", "1", "300"], "channel is a number from 0 to 255, not 300"),
            ([MISSING, "set", "b", "x", "1"], "module is a number from 0 to 255, not x"),
            ([MISSING, "set", "b", "-1", "1"], "module is a number from 0 to 255, not -1"),
            ([MISSING, "info", "extra"], "unexpected argument extra after info"),
            ([MISSING, "profile", "put"], "profile takes get or set FILE"),
            (["--json=1", MISSING, "info"], "unknown option --json=1"),
            ([MISSING, "info", "-v"], "-v needs a level: errors, warnings, info or debug"),
            (["-v", MISSING, "info"], "-v needs a level: errors, warnings, info or debug"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = run(CLI, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.splitlines()[0], f"tovix: {reason}")
                self.assertEqual(len(result.stderr.splitlines()), 2)

    def test_failure_says_why_without_verbose(self) -> None:
        cases = [
            ([MISSING, "info"],
             f"tovix: cannot open {MISSING}: no such port /dev/no-such-port: is the device plugged in? "
             "(ls /dev/ttyUSB* /dev/ttyACM*)"),
            (["udp://1.2.3:7", "chain"], "tovix: cannot open udp://1.2.3:7: invalid IPv4 address \"1.2.3\": "
             "write four numbers from 0 to 255, as in 192.168.1.20"),
            (["bogus:x", "chain"], "tovix: cannot open bogus:x: unknown scheme \"bogus:\": the schemes are com:, "
             "udp: and ze-mra: (com:/dev/ttyUSB0, udp://HOST:PORT or ze-mra://HOST/SERIAL)"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                result = run(CLI, *args)
                self.assertEqual((result.returncode, result.stderr), (1, line + "\n"))
        with tempfile.TemporaryDirectory() as folder:
            result = run(CLI, MISSING, "profile", "set", os.path.join(folder, "none.json"))
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot read", result.stderr)


class TovixWithDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.folder = tempfile.TemporaryDirectory()
        cls.link = os.path.join(cls.folder.name, "mux")
        cls.sim = Simulator("--serial", "0x1234", "--modules", "2,3", "--link", cls.link, "--trace")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.trace = cls.sim.stop()
        cls.folder.cleanup()

    def json_of(self, *args: str) -> dict:
        result = run(CLI, *args)
        return json.loads(result.stdout)

    def test_json_output_with_options_anywhere(self) -> None:
        uri = "com:" + self.link  # the fixed name from --link
        info = self.json_of(uri, "info", "--json")
        self.assertEqual((info["result"], info["code"]), ("result_ok", 0))
        self.assertEqual(info["identity"]["Value32"], 0x1234)
        self.assertEqual(info["identity"]["Text2"], "simulated device")
        chain = self.json_of("--json", self.sim.udp, "chain")
        self.assertEqual(chain["chain"]["Head"], 2)
        self.assertEqual(chain["chain"]["BlockA"][:3], [2, 3, 0])
        self.assertEqual(self.json_of(uri, "set", "--json", "a", "1", "2"),
                         {"command": "set a 1 2", "result": "result_ok", "code": 0})
        line = self.json_of(uri, "get", "a", "--json")["line"]
        self.assertEqual(line, {"ChannelNumber": 2, "ModuleNumber": 1, "Reserved": [0] * 14})
        profile = self.json_of("--json", uri, "profile", "get")["profile"]
        self.assertEqual(profile["channel_for_line_a"], line)

        refused = run(CLI, "--json", uri, "set", "b", "9", "9")
        self.assertEqual(refused.returncode, 1)
        answer = json.loads(refused.stdout)
        self.assertEqual((answer["result"], answer["code"]), ("result_value_error", -3))
        self.assertEqual(refused.stderr, f"tovix: setting line B to module 9, channel 9 (schb) on {uri} failed: "
                         "the device rejected the value (errv) (result_value_error)\n")
        self.assertEqual(answer["error"], refused.stderr[len("tovix: "):-1])

    def test_verbose_levels(self) -> None:
        quiet = run(CLI, self.sim.udp, "-v", "info", "chain")  # the level, then the command
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))
        quiet = run(CLI, self.sim.udp, "chain", "-v", "errors")
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))
        refused = run(CLI, self.sim.udp, "-v", "errors", "set", "a", "7", "1")
        self.assertEqual(refused.returncode, 1)
        self.assertNotIn("[debug]", refused.stderr)
        opened_zemra = run(CLI, "-v", "debug", "ze-mra://127.0.0.1/77", "info")  # nobody listens
        self.assertEqual(opened_zemra.returncode, 1)
        self.assertIn("[debug]", opened_zemra.stderr)
        self.assertIn("[error]", opened_zemra.stderr)
        self.assertTrue(opened_zemra.stderr.endswith(
            "tovix: cannot open ze-mra://127.0.0.1/77: nothing listens on 127.0.0.1:49150: "
            "is tovix-adapter running there?\n"), opened_zemra.stderr)


class SimulatorOptions(unittest.TestCase):
    def test_trace_delay_udp_host_and_link(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "mux")
            sim = Simulator("--delay", "300", "--udp-host", "127.0.0.2", "--trace", "--link", link)
            try:
                self.assertTrue(sim.udp.startswith("udp://127.0.0.2:"), sim.udp)
                self.assertEqual(os.readlink(link), sim.com[len("com:"):])
                start = time.monotonic()
                self.assertEqual(run(CLI, sim.udp, "set", "a", "1", "2").returncode, 0)
                self.assertGreaterEqual(time.monotonic() - start, 0.3)  # the answer waited
            finally:
                trace = sim.stop()
            self.assertFalse(os.path.lexists(link))
        self.assertIn(f"{sim.udp} request scha 01 02 00", trace)
        self.assertIn(f"{sim.udp} answer  scha\n", trace)

    def test_stop_signal_cuts_a_long_delay_short(self) -> None:
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number), tempfile.TemporaryDirectory() as folder:
                link = os.path.join(folder, "mux")
                sim = Simulator("--delay", "20000", "--link", link)
                host, port = sim.udp[len("udp://"):].rsplit(":", 1)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                    client.sendto(b"gcha", (host, int(port)))  # its answer now waits 20 s
                time.sleep(0.3)
                start = time.monotonic()
                sim.process.send_signal(signal_number)
                sim.process.communicate(timeout=10)
                self.assertLess(time.monotonic() - start, 3)
                self.assertFalse(os.path.lexists(link))

    def test_bad_values_are_usage_mistakes(self) -> None:
        for args in (["--serial", "0x1g"], ["--serial", "4294967296"], ["--delay", "-1"], ["--udp-host", "localhost"],
                     ["--udp", "65536"], ["--modules", "1,0"], ["--link"]):
            with self.subTest(args=args):
                result = run(SIM, *args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.splitlines()), 2, result.stderr)

    def test_link_over_something_else_is_refused(self) -> None:
        with tempfile.NamedTemporaryFile() as existing:
            result = run(SIM, "--link", existing.name)
            self.assertEqual(result.returncode, 1)
            self.assertIn("exists and is not a symbolic link", result.stderr)
            self.assertTrue(os.path.isfile(existing.name))


if __name__ == "__main__":
    unittest.main()
