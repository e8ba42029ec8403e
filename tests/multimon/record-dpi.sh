#!/bin/sh
# Stands in for the DPI program in tests: appends one line per start to the
# file named by ZEL_DPI_RECORD with its arguments, whether descriptor 77 was
# inherited, and what its standard input is.
if [ -e /proc/$$/fd/77 ]; then fd77=open; else fd77=closed; fi
echo "$* fd77=$fd77 stdin=$(readlink /proc/$$/fd/0) ppid=$PPID" >> "$ZEL_DPI_RECORD"
