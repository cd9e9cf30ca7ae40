"""Ctrl-C during long native work: one mechanism for every family (the library loops check for a
pending signal, the section raises KeyboardInterrupt and nothing is installed)."""
import json
import subprocess
import sys

INTERRUPTED_SECTION = r"""
import json, os, signal, threading, time
os.environ["FERROLINDE_TESTING"] = "1"
from ferrolinde import _native
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    _native._testing.work_until_interrupted(30.0)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps({"outcome": outcome, "elapsed": time.perf_counter() - start}))
"""


def test_a_signal_stops_parallel_work_within_a_poll_interval():
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_SECTION], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted"
    assert result["elapsed"] < 2.0, result
