#!/usr/bin/env bash
# Designs own.form with the command-line designer, against the built package:
#   examples/own_package/make_form.sh <vcldesigner> <libOwnPkg.so> [out.form]
# A sine generator, the package's TOwnClipper, the signal package's generic
# component with its events bound to TOwnForm's handlers, and a sink.
set -euo pipefail
designer=$1
pkg=$2
out=${3:-$(dirname "$0")/own.form}
rm -f "$out"
d() { "$designer" "$1" VantorGenericBasicPkg "$pkg" --form "$out" "${@:2}" >/dev/null; }
d form-new --root TOwnForm --name Own
d form-set --component Own --property Gain --value 0.5
d form-add --class TVNSineGenerator --name Gen
d form-set --component Gen --property BufferCount --value 4
d form-add --class TOwnClipper --name Clip
d form-set --component Clip --property Limit --value 0.25
d form-add --class TVNGenericReal --name Real
d form-set --component Real --property OnProcessData --value ApplyGain
d form-set --component Real --property OnStop --value Finished
d form-add --class TVNCollectingSink --name Sink
d form-connect --from Gen.OutputPin --to Clip.InputPin
d form-connect --from Clip.OutputPin --to Real.InputPin
d form-connect --from Real.OutputPin --to Sink.InputPin
echo "wrote $out"
