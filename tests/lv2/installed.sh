#!/usr/bin/env bash
# velmor.lv2 and the Python module as make install puts them under a prefix: lv2ls finds a plugin
# of each piece that the installed module lists, and both load the prefix's libvelmor.
#   installed.sh PREFIX LIBDIR PYTHON SITE
set -euo pipefail
prefix=$1 libdir=$2 python=$3 site=$4
fail() { echo "FAILED: $*"; exit 1; }

expected=$(PYTHONPATH="$prefix/$site" "$python" -c \
    "import velmor; print('\n'.join('urn:velmor:lv2:' + p for p in velmor.pieces()))") || fail "no module velmor under $prefix/$site"
listed=$(LV2_PATH="$prefix/$libdir/lv2" lv2ls 2>/dev/null | sort)
[ "$listed" = "$(sort <<<"$expected")" ] || fail "lv2ls lists: $listed; the pieces: $expected"
for module in "$prefix/$libdir/lv2/velmor.lv2/velmor.so" "$prefix/$site"/velmor*.so; do
    found=$(ldd "$module" | awk '/libvelmor\.so/ { print $3 }')
    [ "$found" = "$(realpath "$prefix/$libdir/libvelmor.so.1")" ] || [ "$(realpath "$found")" = "$(realpath "$prefix/$libdir/libvelmor.so.1")" ] \
        || fail "$module loads libvelmor from ${found:-nowhere}"
done
[ -f "$prefix/$libdir/lv2/velmor.lv2/manifest.ttl" ] || fail "no manifest.ttl"
echo "1 passed, 0 failed"
