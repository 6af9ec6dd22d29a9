#!/bin/sh
# link-relocatable.sh OUTPUT OBJECT... : one relocatable object of the objects,
# or no file when there are none.
out=$1; shift
rm -f "$out"
[ $# -eq 0 ] && exit 0
exec ld -r -o "$out" "$@"
