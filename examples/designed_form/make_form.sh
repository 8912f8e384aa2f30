#!/usr/bin/env bash
# Designs gain.form with the designer alone: a wave-file reader, a
# TMVGenericFilter whose OnProcessData is the application's ApplyGain, and a
# wave-file writer, against the application's root class TGainForm.
# Usage: make_form.sh VCLDESIGNER OUTPUT.form
set -euo pipefail
D=$1
F=$2
here=$(cd "$(dirname "$0")" && pwd)
P=(MerovinGenericBasicPkg --methods "$here/GainForm.methods" --form "$F")
"$D" form-new --force --form "$F" --root TGainForm --methods "$here/GainForm.methods"
"$D" form-add "${P[@]}" --class TMVWaveFileReader --name Reader
"$D" form-add "${P[@]}" --class TMVGenericFilter --name Gain
"$D" form-add "${P[@]}" --class TMVWaveFileWriter --name Writer
"$D" form-set "${P[@]}" --component Form1 --property Gain --value 0.5
"$D" form-set "${P[@]}" --component Reader --property FileName --value "'input.wav'"
"$D" form-set "${P[@]}" --component Writer --property FileName --value "'output.wav'"
"$D" form-set "${P[@]}" --component Gain --property OnStart --value FormatStarted
"$D" form-set "${P[@]}" --component Gain --property OnProcessData --value ApplyGain
"$D" form-set "${P[@]}" --component Gain --property OnStop --value Finished
"$D" form-set "${P[@]}" --component Gain --property SynchronizeType --value stMainThread
"$D" form-connect "${P[@]}" --from Reader.OutputPin --to Gain.InputPin
"$D" form-connect "${P[@]}" --from Gain.OutputPin --to Writer.InputPin
