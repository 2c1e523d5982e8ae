#!/bin/sh
# ./run.sh               builds the current configuration and boots the
#                        gateway's userland on this PC (tools/gateway/boot)
# ./run.sh APPLET ARGS   builds it and runs one applet here, on the host
set -e
top=$(cd "$(dirname "$0")" && pwd)
"$top/tools/setup.sh"
"$top/tools/build.sh" current
[ $# -gt 0 ] && exec "$top/out/current/kaltrop" "$@"
exec "$top/tools/gateway/boot"
