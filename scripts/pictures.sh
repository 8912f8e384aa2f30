#!/usr/bin/env bash
# Draws the README's pictures (doc/pictures) again with the current build:
#   scripts/pictures.sh [BIN_DIR]      BIN_DIR: the built programs (default build/debug/bin)
# chain.png  the audio job of the README as form-render draws it
# demo.png   demo_main --fade-out 1.5 --plot-spectrum: the tone in, the faded tone out
# loud.png   a gain of 2.8 on a float stream: beyond full scale, marked as clipped
# real.png   a sine of amplitude 100 through TVNGenericReal's DoubleReal: ticks to 100 and 200
# level_meter.png   examples/level_meter at the end of a two-second tone that fades in
# doc/designer.png  the designer with both packages after a run of the audio job
# The last two need the Qt programs (vcldesigner-qt, level_meter) and draw offscreen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/debug/bin}" && pwd)
for p in vcldesigner demo_main; do
  [ -x "$bin/$p" ] || { echo "pictures: $bin/$p is missing: build first" >&2; exit 1; }
done
out=$root/doc/pictures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

D=$bin/vcldesigner
P="MerovinGenericBasicPkg --form job.form"
"$bin/demo_main" --progress 0 --tone 1 --output song.wav >/dev/null
"$D" form-new --form job.form >/dev/null
"$D" form-add $P --class TMVWaveFileReader --name Reader >/dev/null
"$D" form-add $P --class TMVGenericFilter --name Gain >/dev/null
"$D" form-add $P --class TMVWaveFileWriter --name Writer >/dev/null
"$D" form-set $P --component Reader --property FileName --value "'song.wav'" >/dev/null
"$D" form-set $P --component Writer --property FileName --value "'quiet.wav'" >/dev/null
"$D" form-set $P --component Gain --property OnProcessData --value ApplyGain >/dev/null
"$D" form-set $P --component Gain --property SynchronizeType --value stMainThread >/dev/null
"$D" form-set $P --component Form1 --property Gain --value 0.5 >/dev/null
"$D" form-connect $P --from Reader.OutputPin --to Gain.InputPin >/dev/null
"$D" form-connect $P --from Gain.OutputPin --to Writer.InputPin >/dev/null
"$D" form-render $P --output "$out/chain.png" >/dev/null

"$bin/demo_main" --progress 0 --fade-out 1.5 --plot "$out/demo.png" --plot-spectrum >/dev/null
# An Ogg stream decodes to float samples, which a gain may take past full scale.
"$bin/demo_main" --progress 0 --gain 1 --output tone.ogg >/dev/null
"$bin/demo_main" --progress 0 --input tone.ogg --gain 2.8 --output loud.wav \
  --plot "$out/loud.png" --plot-size 1200x560 >/dev/null

"$D" launch "TVNSineGenerator Amplitude=100 Frequency=50 BufferCount=8 ! TVNGenericReal OnProcessData=DoubleReal SynchronizeType=stMainThread ! TVNCollectingSink" \
  --save-form sine.form >/dev/null
"$D" form-run VantorGenericBasicPkg --form sine.form --plot "$out/real.png" --plot-size 1200x560 >/dev/null
wrote="doc/pictures/{chain,demo,loud,real}.png"

# The Qt windows, drawn on Qt's offscreen platform.
for p in level_meter vcldesigner-qt; do
  [ -x "$bin/$p" ] || { echo "pictures: $bin/$p is missing (no Qt 5 Widgets?): not drawn" >&2; continue; }
  case $p in
    level_meter)
      "$bin/demo_main" --progress 0 --tone 2 --fade-in 1.5 --output tone.wav >/dev/null
      QT_QPA_PLATFORM=offscreen "$bin/level_meter" --input tone.wav \
        --screenshot "$out/level_meter.png" >/dev/null 2>&1
      wrote+=" doc/pictures/level_meter.png" ;;
    vcldesigner-qt)
      QT_QPA_PLATFORM=offscreen "$bin/vcldesigner-qt" VantorGenericBasicPkg MerovinGenericBasicPkg \
        --form job.form --run --screenshot "$root/doc/designer.png" >/dev/null 2>&1
      wrote+=" doc/designer.png" ;;
  esac
done
echo "pictures: wrote $wrote"
