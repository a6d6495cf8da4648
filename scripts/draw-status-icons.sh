#!/usr/bin/env bash
# Draws the administration window's status icons (resources/images/status_*.png) with ImageMagick:
# each at 4 times its size, then scaled down for smooth edges.
set -euo pipefail
out=$(cd "$(dirname "$0")/../resources/images" && pwd)
size=22
big=$((size * 4))

draw() {  # name, ImageMagick draw arguments...
  local name=$1
  shift
  convert -size ${big}x${big} xc:none "$@" -resize ${size}x${size} "PNG32:$out/status_$name.png"
}

# Green disc with a white tick.
draw ok -fill '#2e9e44' -stroke '#1c6b2c' -strokewidth 4 -draw 'circle 44,44 44,3' \
  -fill none -stroke white -strokewidth 11 -draw 'stroke-linecap round stroke-linejoin round polyline 23,46 38,61 65,28'
# Amber triangle with a black exclamation mark.
draw warning -fill '#f2b705' -stroke '#a67c00' -strokewidth 5 -draw 'stroke-linejoin round polygon 44,5 84,81 4,81' \
  -fill none -stroke '#1a1a1a' -strokewidth 10 -draw 'stroke-linecap round line 44,31 44,56' \
  -fill '#1a1a1a' -stroke none -draw 'circle 44,70 44,64'
# Red disc with a white cross.
draw error -fill '#d42a2a' -stroke '#8e1515' -strokewidth 4 -draw 'circle 44,44 44,3' \
  -fill none -stroke white -strokewidth 11 -draw 'stroke-linecap round line 28,28 60,60' -draw 'stroke-linecap round line 60,28 28,60'
