#!/usr/bin/env bash
# Times our VP8, VP9 and AV1 encoders (encoder_bench) beside vpxenc and aomenc with hyperfine on
# the same 1080p y4m frames at the same settings: real time, constant bit rate 2073 kbit/s, the
# quantizers of quality 1.0, no look-ahead, no periodic key frames, the same thread count; for
# AV1 every control of our encoder given as an aomenc flag. Prints each pair's ratio of mean
# times (ours over the tool's; the goal is 1.0 or less).
#
#   bench/encoder_bench.sh [path/to/encoder_bench]   FRAMES=60 THREADS=4 RUNS=5
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ours=${1:-$here/build/release/bench/encoder_bench}
frames=${FRAMES:-60}
threads=${THREADS:-4}
runs=${RUNS:-5}
for tool in ffmpeg hyperfine vpxenc aomenc python3 "$ours"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v "$frames" \
  -pix_fmt yuv420p "$work/in.y4m"

tile_log2=0
while (( (1 << tile_log2) < threads )); do tile_log2=$((tile_log2 + 1)); done
common_vpx="--ivf --rt --threads=$threads --end-usage=cbr --target-bitrate=2073 --min-q=18 \
--max-q=47 --drop-frame=25 --undershoot-pct=95 --lag-in-frames=0 --error-resilient=1 \
--disable-kf --timebase=1/1000 --quiet"
vp9_tool="vpxenc --codec=vp9 --cpu-used=7 --row-mt=1 --tile-columns=4 $common_vpx"
vp8_tool="vpxenc --codec=vp8 --cpu-used=12 $common_vpx"
av1_tool="aomenc --ivf --usage=1 --passes=1 --threads=$threads --end-usage=cbr \
--target-bitrate=2073 --min-q=15 --max-q=35 --undershoot-pct=50 --overshoot-pct=50 --buf-sz=1000 \
--buf-initial-sz=600 --buf-optimal-sz=600 --lag-in-frames=0 --error-resilient=0 --disable-kf \
--timebase=1/1000 --cpu-used=9 --enable-cdef=1 --enable-tpl-model=0 --deltaq-mode=0 \
--enable-order-hint=0 --aq-mode=3 --max-intra-rate=300 --coeff-cost-upd-freq=3 \
--mode-cost-upd-freq=3 --mv-cost-upd-freq=3 --tune-content=screen --enable-palette=1 \
--tile-columns=$tile_log2 --row-mt=1 --enable-obmc=0 --noise-sensitivity=0 \
--enable-warped-motion=0 --enable-global-motion=0 --enable-ref-frame-mvs=0 --sb-size=dynamic \
--enable-cfl-intra=0 --enable-smooth-intra=0 --enable-angle-delta=0 --enable-filter-intra=0 \
--use-intra-default-tx-only=1 --disable-trellis-quant=1 --enable-dist-wtd-comp=0 \
--enable-diff-wtd-comp=0 --enable-dual-filter=0 --enable-interintra-comp=0 \
--enable-interintra-wedge=0 --enable-intra-edge-filter=0 --enable-intrabc=0 \
--enable-masked-comp=0 --enable-paeth-intra=0 --enable-qm=0 --enable-rect-partitions=0 \
--enable-restoration=0 --enable-smooth-interintra=0 --enable-tx64=0 --max-reference-frames=3 \
--quiet"

for codec in vp8 vp9 av1; do
  tool_var="${codec}_tool"
  echo "== $codec: $frames frames of 1920x1080, $threads threads"
  "$ours" "$codec" "$work/in.y4m" "$work/ours.ivf" "$threads"
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/$codec.json" \
    -n ours "$ours $codec $work/in.y4m $work/ours.ivf $threads 2>/dev/null" \
    -n tool "${!tool_var} -o $work/tool.ivf $work/in.y4m"
  python3 - "$work/$codec.json" "$codec" "$frames" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, tool, frames = results["ours"], results["tool"], int(sys.argv[3])
print(f"{sys.argv[2]}: ours {ours['mean'] / frames * 1e3:.2f} ms a frame, tool "
      f"{tool['mean'] / frames * 1e3:.2f} ms a frame, ratio {ours['mean'] / tool['mean']:.2f} "
      f"(fastest runs {ours['min'] / tool['min']:.2f})")
EOF
done
