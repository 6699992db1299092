#!/usr/bin/env bash
# Redraws the logo and every icon from scratch (ImageMagick + python3). The PNGs are committed; run this
# only when the artwork changes.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

S=2048
# Rounded tile with a diagonal gradient, transparent outside the corners.
convert -size ${S}x${S} gradient:'#1fb5a8'-'#3a2f8f' -distort SRT 45 "$tmp/grad.png"
convert -size ${S}x${S} xc:none -fill white -draw "roundrectangle 64,64 $((S-64)),$((S-64)) 420,420" "$tmp/mask.png"
convert "$tmp/grad.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite "$tmp/tile.png"
# Five level bars: the middle one tallest, like a meter caught mid-beat.
bars=""
w=200; gap=90; x0=$(( (S - (5*w + 4*gap)) / 2 ))
i=0
for h in 560 980 1340 880 620; do
  x=$(( x0 + i*(w+gap) )); y=$(( (S - h) / 2 ))
  bars+=" roundrectangle $x,$y $((x+w)),$((y+h)) 100,100"
  i=$((i+1))
done
convert "$tmp/tile.png" -fill 'rgba(255,255,255,0.94)' -draw "$bars" \
  -define png:color-type=6 PNG32:src/assets/logo.png

shrink() { convert src/assets/logo.png -filter Lanczos -resize "$1x$1" -define png:color-type=6 "PNG32:$2"; }
shrink 128 public/icon.png
shrink 32 icons/32x32.png
shrink 128 icons/128x128.png
shrink 256 icons/128x128@2x.png
shrink 16 "$tmp/16.png"; shrink 48 "$tmp/48.png"; shrink 64 "$tmp/64.png"; shrink 512 "$tmp/512.png"
convert "$tmp/16.png" icons/32x32.png "$tmp/48.png" "$tmp/64.png" icons/128x128.png icons/128x128@2x.png icons/icon.ico

# ICNS: "icns", total length, then (type, length, PNG bytes) records, lengths big-endian.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b"ic07", "icons/128x128.png"), (b"ic08", "icons/128x128@2x.png"), (b"ic09", f"{tmp}/512.png")]
body = b""
for kind, path in entries:
    data = open(path, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icons/icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
