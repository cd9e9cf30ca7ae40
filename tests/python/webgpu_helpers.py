"""Running code on the WebGPU backend in a child interpreter, where the software adapter
(lavapipe) is allowed: the test process itself keeps the default adapter rules. The child sees the
same import path as the tests."""

import json
import os
import subprocess
import sys

import pytest


def run_webgpu_child(code, *argv, timeout=300):
    """The standard output of `code` run by a fresh interpreter with `argv` as its arguments; a child
    that fails fails the test with its standard error."""
    env = dict(os.environ, FERROLINDE_WEBGPU_ALLOW_SOFTWARE="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    completed = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True, text=True,
                               timeout=timeout)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def webgpu_child_json(code, *argv, timeout=300):
    """The JSON value on the last line the child prints."""
    return json.loads(run_webgpu_child(code, *argv, timeout=timeout).strip().splitlines()[-1])


def require_webgpu(available, detail=None):
    """Skips the test when the child found no WebGPU adapter; fails it on CI, where the software
    adapter is always installed (`detail` says what the child saw instead)."""
    if available:
        return
    if os.environ.get("CI") == "true":
        suffix = "" if detail is None else f": {detail}"
        pytest.fail(f"no WebGPU adapter, not even the software one, on CI{suffix}")
    pytest.skip("no WebGPU adapter on this machine")


def webgpu_backends_child(code, *argv, timeout=300):
    """webgpu_child_json for a child that lists the backends it found under "available": the test
    goes on only when "webgpu" is among them (see require_webgpu)."""
    result = webgpu_child_json(code, *argv, timeout=timeout)
    require_webgpu("webgpu" in result["available"])
    return result


def expect_webgpu_child_ok(code, *argv, unavailable="no webgpu", reason="no WebGPU adapter", timeout=300):
    """For a child that makes its own checks and prints "ok", or `unavailable` when it finds no
    adapter: the test is skipped with `reason` then, and otherwise the child must have printed "ok"."""
    out = run_webgpu_child(code, *argv, timeout=timeout).strip()
    if out == unavailable:
        pytest.skip(reason)
    assert out == "ok"
