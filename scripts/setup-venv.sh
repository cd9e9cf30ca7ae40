#!/usr/bin/env bash
# Creates .venv on Python 3.13 (pyenv's when present) and installs the pinned requirements.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
  local candidates=()
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  if [ -d "$root/versions" ]; then
    for dir in $(ls -d "$root"/versions/3.13* 2>/dev/null | sort -V -r); do
      candidates+=("$dir/bin/python3")
    done
  fi
  candidates+=("$(command -v python3.13 || true)")
  for py in "${candidates[@]}"; do
    if [ -n "$py" ] && [ -x "$py" ]; then echo "$py"; return 0; fi
  done
  # No 3.13: take the newest Python >= 3.11 there is.
  local best="" best_minor=0
  for py in $(ls "$root"/versions/3.*/bin/python3 2>/dev/null) $(command -v python3.12 python3.11 python3 2>/dev/null); do
    local minor
    minor=$("$py" -c 'import sys; print(sys.version_info[1] if sys.version_info[0] == 3 else 0)' 2>/dev/null || echo 0)
    if [ "$minor" -ge 11 ] && [ "$minor" -gt "$best_minor" ]; then best="$py"; best_minor="$minor"; fi
  done
  if [ -n "$best" ]; then
    echo "no Python 3.13 found; using $best (3.$best_minor)" >&2
    echo "$best"; return 0
  fi
  return 1
}

if [ ! -x .venv/bin/python ]; then
  py=$(find_python) || { echo "no Python >= 3.11 found" >&2; exit 1; }
  echo "creating .venv with $py"
  "$py" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
