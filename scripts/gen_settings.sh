#!/usr/bin/env bash
# Rewrites the pages printed from the settings table (config/settings.cpp): the settings tables
# of docs/configuration.md, the commented defaults of deploy/record-converter.env and the
# ENVIRONMENT section of deploy/record_converter.1. Only the part between each page's marker
# lines is rewritten. The test settings_pages_test fails until this has been run after a change
# of the table.
# Usage: scripts/gen_settings.sh [BUILD_DIR]   (default build; the tool is built there first)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
bash scripts/build.sh "$dir" settings_pages >/dev/null
"$dir/config/settings_pages" --write "$PWD"
