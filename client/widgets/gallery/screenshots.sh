#!/bin/sh
# Renders the component gallery to PNG files: light and dark, 380 and 1,000 px
# wide, each also with a dialog and a sheet open. Uses a virtual X display so
# that Qt Quick draws with OpenGL (shadows and effects included).
# Usage: screenshots.sh <build dir> <output dir>
set -e
build=${1:?build dir}
out=${2:?output dir}
exec xvfb-run -a -s "-screen 0 1280x4200x24" env QT_QPA_PLATFORM=xcb \
  "$build/client/widgets/gallery/talvane_gallery" --screenshot "$out"
