#!/bin/sh
# Runs one compile through the compiler cache. A precompiled header is cached
# for its own checkout only: its .gch names the headers by their absolute
# paths, so one made in another checkout would no longer match this
# checkout's copies under "#pragma once" and the build would fail with
# redefinitions.
sloppy=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The shared headers (cmake/Module.cmake) hold system headers only, and are
# cached like any source.
for a in "$@"; do
  case "$a" in
    */nb_pch_*.dir/*.gch) break ;;
    *.gch) exec env -u CCACHE_BASEDIR CCACHE_SLOPPINESS=$sloppy "${NB_CCACHE:-ccache}" "$@" ;;
  esac
done
exec env CCACHE_SLOPPINESS=$sloppy CCACHE_NOHASHDIR=1 "${NB_CCACHE:-ccache}" "$@"
