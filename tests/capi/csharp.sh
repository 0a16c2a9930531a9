#!/bin/sh
# Compiles Notes.cs with Mono's mcs and runs it against the shared library in LIBDIR.
#   csharp.sh MCS MONO Notes.cs LIBDIR WORKDIR
set -eu
mcs=$1 mono=$2 source=$3 libdir=$4 work=$5
mkdir -p "$work"
"$mcs" -nologo -warnaserror -out:"$work/Notes.exe" "$source"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$mono" "$work/Notes.exe" "$work"
