#!/bin/sh
# Builds the current configuration and runs kaltrop with the arguments
# (with none, the function listing).
set -e
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh"
"$top/tools/build.sh" current
exec "$top/out/current/kaltrop" "$@"
