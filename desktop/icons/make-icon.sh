#!/usr/bin/env bash
# Draws the app icon (a calendar page with an arrow into it) as mirolet.png with ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 256x256 xc:none \
  -fill '#1f6feb' -draw 'roundrectangle 8,8 247,247 52,52' \
  -fill '#ffffff' -draw 'roundrectangle 52,64 203,199 18,18' \
  -fill '#0b3d91' -draw 'roundrectangle 52,64 203,101 18,18' -draw 'rectangle 52,86 203,101' \
  -fill '#ffffff' -draw 'roundrectangle 82,48 95,81 7,7' -draw 'roundrectangle 160,48 173,81 7,7' \
  -fill '#1f6feb' -draw 'polygon 84,150 146,150 146,130 182,162 146,194 146,174 84,174' \
  PNG32:mirolet.png
