#!/bin/sh
# Writes the manual page of an installed program from its --help (and, for a
# program with subcommands, each subcommand's --help), at build time:
#   ManPage.sh PROGRAM NAME VERSION SUMMARY OUTPUT [OTHER-PROGRAM...]
# The other programs go into SEE ALSO with the installed documentation.
set -eu
prog=$1 name=$2 version=$3 summary=$4 out=$5
shift 5
awk_script=$(dirname "$0")/ManPage.awk
help=$("$prog" --help)
subs=$(printf '%s\n' "$help" | awk '/^Subcommands:$/ { s = 1; next } s && /^  [^ ]/ { print $1 } /^$/ { s = 0 }')
{
  printf '.TH %s 1 "" "GenericComponents %s" "User Commands"\n' "$(printf '%s' "$name" | tr 'a-z' 'A-Z')" "$version"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$summary"
  printf '%s\n' "$help" | awk -v level=SH -f "$awk_script"
  if [ -n "$subs" ]; then
    printf '.SH COMMANDS\n'
    for s in $subs; do
      "$prog" "$s" --help | awk -v level=SS -v title="$s" -f "$awk_script"
    done
  fi
  printf '.SH SEE ALSO\n'
  sep=""
  for other in "$@"; do
    printf '%s.BR %s (1)' "$sep" "$other"
    sep=",
"
  done
  [ -n "$sep" ] && printf '\n'
  printf '.PP\nREADME.md, design\\-notes.md (threads, locks, ownership) and forms.md (the form format)\n'
  printf 'in share/doc/GenericComponents under the installation prefix.\n'
} >"$out.tmp"
mv "$out.tmp" "$out"
