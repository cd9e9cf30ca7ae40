"""Runs every benchmark script of this folder in turn."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
scripts = sorted(p for p in here.glob("*.py") if p.name != "run.py")
if not scripts:
    print("no benchmarks yet")
for script in scripts:
    print(f"== {script.name}")
    subprocess.run([sys.executable, str(script)], check=True)
