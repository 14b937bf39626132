#!/usr/bin/env bash
# Builds the web interface into a folder of the build:  build_ui.sh UI_FOLDER OUTPUT_FOLDER STAMP_FILE
# Installs the interface's packages first when node_modules does not match the lock file (the same stamp as
# scripts/test-ui). Build folders share the source's node_modules, so one build at a time holds the folder.
set -euo pipefail
ui="$1"
out="$2"
stamp="$3"

command -v npm >/dev/null || { echo "build_ui: npm is not installed (scripts/install-deps installs it)" >&2; exit 1; }
cd "$ui"
exec 9<"$ui"
flock 9

want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [[ "$(cat node_modules/.lock-sha256 2>/dev/null)" != "$want" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >node_modules/.lock-sha256
fi
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
touch "$stamp"
