"""tovix-adapter as an operator runs it: its configuration file and command
line, SIGHUP, its log lines and its status server, scraped with a real HTTP
client while requests run. Programs from TOVIX_ADAPTER, TOVIX_SIM and
TOVIX_CLI; the Python package (PYTHONPATH, TOVIX_LIBRARY) holds a link open
across reloads. Port 49150: run through run_isolated.sh."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import tovix

ADAPTER = os.environ["TOVIX_ADAPTER"]
SIM = os.environ["TOVIX_SIM"]
CLI = os.environ["TOVIX_CLI"]
KEYS = os.environ["TOVIX_KEYS"]


class Simulator:
    """A tovix-sim with a pseudo-terminal device and a UDP device."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([SIM, "--udp", "0", *args], stdout=subprocess.PIPE, text=True)
        self.com, self.udp = (self.process.stdout.readline().strip() for _ in range(2))

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


class Adapter:
    """A running tovix-adapter whose output lines are collected as they come."""

    def __init__(self, *args: str, env: dict = None) -> None:
        self.process = subprocess.Popen([ADAPTER, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=env)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, text: str, after: int = 0, timeout: float = 20) -> str:
        """The first line from index `after` on that contains text."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[after:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not self.changed.wait(0.2):
                    raise AssertionError(f"no line with {text!r}; the adapter said:\n" + "\n".join(self.lines))
                self.changed.wait(min(left, 0.5))

    def reload(self, expected: str) -> str:
        start = len(self.lines)
        self.process.send_signal(signal.SIGHUP)
        return self.wait_for(expected, after=start)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


def tovix_cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120)


def scrape(port: int, path: str) -> str:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return answer.read().decode()


def metric(text: str, name: str) -> float:
    """The value of one sample ("name{labels}") in Prometheus text; 0 when absent."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return 0


class ServiceTest(unittest.TestCase):
    def setUp(self) -> None:
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.config = os.path.join(self.folder.name, "adapter.conf")

    def write_config(self, text: str) -> None:
        with open(self.config, "w") as f:
            f.write(text)

    def start(self, *args: str, env: dict = None) -> Adapter:
        adapter = Adapter("--config", self.config, *args, env=env)
        self.addCleanup(adapter.stop)
        adapter.wait_for("listening on port 49150")
        return adapter


class ConfigurationAndReload(ServiceTest):
    def test_a_mistake_in_the_file_refuses_to_start_with_file_and_line(self) -> None:
        self.write_config(f"# devices below\nmax-links = 8\nfrob = 1\n[devices]\n1234 = {self.sim.udp}\n")
        run = subprocess.run([ADAPTER, "--config", self.config], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr.splitlines()[0], f"tovix-adapter: {self.config}:3: unknown key frob")

    def test_the_command_line_wins_over_the_file(self) -> None:
        # An address this machine does not have: binding it would fail.
        self.write_config(f"listen = 192.0.2.1\n[devices]\n1234 = {self.sim.udp}\n")
        self.start("--listen", "127.0.0.1")
        self.assertIn("Value32: 20240001", tovix_cli("ze-mra://127.0.0.1/1234", "info").stdout)

    def test_sighup_applies_device_changes_and_keeps_the_old_configuration_on_a_mistake(self) -> None:
        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n")
        adapter = self.start()
        self.assertNotEqual(tovix_cli("ze-mra://127.0.0.1/99", "info").returncode, 0)
        # A link held open across every reload below: its device never changes.
        held = tovix.Device("ze-mra://127.0.0.1/1234")
        self.addCleanup(held.close)
        held.line_a = tovix.Line(module=1, channel=2)

        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n99 = {self.sim.com}\n")
        adapter.reload("device 99 added")
        self.assertEqual(tovix_cli("ze-mra://127.0.0.1/99", "set", "a", "2", "3").returncode, 0)
        self.assertEqual((held.line_a.module, held.line_a.channel), (1, 2))

        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n99 = nonsense\n")
        refused = adapter.reload("reload refused")
        self.assertIn(f"{self.config}:3: not a serial (com:) or UDP", refused)
        self.assertIn("line A: module 2, channel 3", tovix_cli("ze-mra://127.0.0.1/99", "get", "a").stdout)

        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n")
        adapter.reload("device 99 removed")
        self.assertNotEqual(tovix_cli("ze-mra://127.0.0.1/99", "info").returncode, 0)
        held.line_a = tovix.Line(module=2, channel=5)
        self.assertEqual((held.line_a.module, held.line_a.channel), (2, 5))

    def test_a_device_added_by_reload_holds_up_only_its_own_clients(self) -> None:
        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n")
        adapter = self.start()
        held = tovix.Device("ze-mra://127.0.0.1/1234")
        self.addCleanup(held.close)
        # A serial device that never answers: a request to it takes its 10 s limit.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n77 = com:{os.ttyname(slave)}\n")
        adapter.reload("device 77 added")
        start = len(adapter.lines)
        silent = threading.Thread(target=lambda: setattr(self, "silent_run", tovix_cli("ze-mra://127.0.0.1/77",
                                                                                         "info")))
        silent.start()
        adapter.wait_for("open device 77: ok", after=start)
        time.sleep(0.5)
        began = time.monotonic()
        held.line_a = tovix.Line(module=3, channel=4)
        self.assertEqual((held.line_a.module, held.line_a.channel), (3, 4))
        self.assertLess(time.monotonic() - began, 5, "the other device's requests waited for the silent one")
        # Removed while its request runs: closed once that request is over.
        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n")
        adapter.reload("device 77 removed")
        silent.join(60)
        self.assertNotEqual(self.silent_run.returncode, 0)
        self.assertEqual(held.line_a.module, 3)

    def test_lines_carry_a_time_unless_systemd_runs_the_adapter(self) -> None:
        self.write_config(f"[devices]\n1234 = {self.sim.udp}\n")
        adapter = self.start()
        self.assertRegex(adapter.wait_for("listening"),
                         r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} tovix-adapter: listening on port 49150")
        adapter.stop()
        for variable in ("INVOCATION_ID", "JOURNAL_STREAM"):
            with self.subTest(variable=variable):
                adapter = self.start(env=dict(os.environ, **{variable: "1"}))
                self.assertTrue(adapter.wait_for("listening").startswith("tovix-adapter: listening"))
                adapter.stop()


class Audit(ServiceTest):
    def test_remote_administration_is_logged_with_who_what_which_user_and_result(self) -> None:
        keys = os.path.join(self.folder.name, "adapter.keys")
        admin = os.path.join(self.folder.name, "admin.keys")
        alice = os.path.join(self.folder.name, "alice.keys")

        def tovix_keys(*args: str) -> subprocess.CompletedProcess:
            return subprocess.run([KEYS, *args], capture_output=True, text=True, timeout=120)

        for args in (("create", keys, "--name", "admin", "--builtin-users"), ("export", keys, "admin", admin),
                     ("add", keys, "alice"), ("export", keys, "alice", alice)):
            self.assertEqual(tovix_keys(*args).returncode, 0, args)
        self.write_config(f"keyfile = {keys}\n[devices]\n1234 = {self.sim.udp}\n")
        adapter = self.start()
        who = r"audit: user [0-9a-f]{64} from 127\.0\.0\.1: "
        # (del by name lists the users first, to find the id.)
        cases = [
            (admin, ("add", "bob", "--key", "00112233445566778899aabbccddeeff"), ": add ", who + "add bob: ok$"),
            (admin, ("list",), ": list", who + "list: ok$"),
            (admin, ("del", "bob"), ": delete ", who + "delete [0-9a-f]{64}: ok$"),
            (alice, ("list",), ": list", who + "list: access denied"),
        ]
        for identity, command, action, line in cases:
            with self.subTest(command=command):
                start = len(adapter.lines)
                tovix_keys("remote", "127.0.0.1", "--keyfile", identity, *command)
                self.assertRegex(adapter.wait_for(action, after=start), line)
        self.assertFalse(any("00112233445566778899aabbccddeeff" in line for line in adapter.lines), "a key was logged")


class Metrics(ServiceTest):
    def test_counts_move_while_requests_run(self) -> None:
        self.write_config(f"metrics = 127.0.0.1:0\n[devices]\n1234 = {self.sim.udp}\n99 = {self.sim.com}\n")
        adapter = self.start()
        port = int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", adapter.wait_for("metrics on")).group(1))
        before = scrape(port, "/metrics")
        self.assertGreater(metric(before, "tovix_adapter_start_time_seconds"), 1e9)
        ok_sample = 'tovix_adapter_requests_total{serial="1234",result="result_ok"}'
        self.assertEqual(metric(before, ok_sample), 0)

        rounds, failures = 6, []

        def requests() -> None:
            for _ in range(rounds):
                for args in (("info",), ("set", "a", "9", "9")):
                    run = tovix_cli("ze-mra://127.0.0.1/1234", *args)
                    if run.returncode != (0 if args == ("info",) else 1):
                        failures.append(run.stdout + run.stderr)

        worker = threading.Thread(target=requests)
        worker.start()
        seen = []
        while worker.is_alive():
            seen.append(metric(scrape(port, "/metrics"), ok_sample))
            time.sleep(0.05)
        worker.join()
        self.assertEqual(failures, [])
        self.assertEqual(seen, sorted(seen), "a counter went down")

        after = scrape(port, "/metrics")
        self.assertEqual(metric(after, ok_sample), rounds)
        self.assertEqual(metric(after, 'tovix_adapter_requests_total{serial="1234",result="result_value_error"}'),
                         rounds)
        self.assertEqual(metric(after, 'tovix_adapter_request_duration_seconds_count{serial="1234"}'), 2 * rounds)
        self.assertEqual(metric(after, 'tovix_adapter_request_duration_seconds_bucket{serial="1234",le="+Inf"}'),
                         2 * rounds)
        self.assertEqual(metric(after, 'tovix_adapter_device_state{serial="1234",state="open"}'), 1)
        self.assertEqual(metric(after, 'tovix_adapter_device_state{serial="99",state="configured"}'), 1)

        # A peer that sends nonsense instead of a handshake is refused and counted.
        import socket
        with socket.create_connection(("127.0.0.1", 49150), timeout=10) as peer:
            peer.sendall(b"\xff" * 64)
            peer.settimeout(15)
            while peer.recv(1024):
                pass
        adapter.wait_for("refused 1 connection from 127.0.0.1 in the last second")
        # The handshake's end is counted just after its refusal is reported.
        deadline = time.monotonic() + 20
        while True:
            refused = scrape(port, "/metrics")
            if metric(refused, "tovix_adapter_handshakes_failed_total") >= 1 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertGreaterEqual(metric(refused, "tovix_adapter_handshakes_failed_total"), 1)
        self.assertTrue(any(line.startswith("tovix_adapter_links_refused_total{") for line in refused.splitlines()))

        status = json.loads(scrape(port, "/status"))
        devices = {d["serial"]: d for d in status["devices"]}
        self.assertEqual(devices["1234"]["state"], "open")
        self.assertEqual(devices["1234"]["requests"], {"result_ok": rounds, "result_value_error": rounds})
        self.assertEqual(devices["99"]["requests"], {})

    def test_device_state_follows_a_lost_and_reopened_device(self) -> None:
        link = os.path.join(self.folder.name, "device")
        sim = Simulator("--link", link)
        self.addCleanup(sim.stop)
        self.write_config(f"metrics = 127.0.0.1:0\n[devices]\n42 = com:{link}\n")
        adapter = self.start()
        port = int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", adapter.wait_for("metrics on")).group(1))

        def state() -> str:
            return json.loads(scrape(port, "/status"))["devices"][0]["state"]

        self.assertEqual(state(), "configured")
        self.assertEqual(tovix_cli("ze-mra://127.0.0.1/42", "info").returncode, 0)
        self.assertEqual(state(), "open")
        sim.stop()  # the pseudo-terminal goes
        self.assertNotEqual(tovix_cli("ze-mra://127.0.0.1/42", "get", "a").returncode, 0)
        adapter.wait_for("device 42: lost")
        self.assertEqual(state(), "lost")
        sim = Simulator("--link", link)
        self.addCleanup(sim.stop)
        deadline = time.monotonic() + 20
        while tovix_cli("ze-mra://127.0.0.1/42", "info").returncode != 0 and time.monotonic() < deadline:
            time.sleep(0.3)
        adapter.wait_for("device 42: back")
        self.assertEqual(state(), "reopened")
        self.assertEqual(metric(scrape(port, "/metrics"), 'tovix_adapter_device_state{serial="42",state="reopened"}'),
                         1)


if __name__ == "__main__":
    unittest.main()
