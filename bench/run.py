"""Runs every benchmark script of this folder in turn; arguments (e.g. --quick) are passed on."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
scripts = sorted(p for p in here.glob("*.py") if p.name not in ("run.py", "bench_support.py"))
if not scripts:
    print("no benchmarks yet")
for script in scripts:
    print(f"== {script.name}", flush=True)
    subprocess.run([sys.executable, str(script), *sys.argv[1:]], check=True)
