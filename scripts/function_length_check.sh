#!/usr/bin/env bash
# No production function over 200 lines: a longer one names its steps as
# functions. The functions on scripts/function_lengths_allow.txt are let
# through while they are being rewritten; the list only shrinks.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exec python3 scripts/function_lengths.py --max 200 --allow scripts/function_lengths_allow.txt
