# Turns a program's --help text (the command-line library's layout: a
# description, "Usage: ...", then "Options:"-style headings with "  term   text"
# entries) into man page sections. level=SH: the program's own page (SYNOPSIS,
# DESCRIPTION, a section per heading); level=SS: one subcommand (title) as a
# subsection of COMMANDS.
function esc(s) {
  gsub(/\\/, "\\e", s)
  if (s ~ /^[.']/) s = "\\&" s
  return s
}
function opt(s) {
  s = esc(s)
  gsub(/-/, "\\-", s)
  return s
}
# One paragraph of the description: filled text, or kept as it is when any of
# its lines is indented (a table, a list of usages).
function paragraph(first, last,   i, keep) {
  if (first > last) return
  keep = 0
  for (i = first; i <= last; i++) if (line[i] ~ /^[ \t]/) keep = 1
  print ".PP"
  if (keep) print ".nf"
  for (i = first; i <= last; i++) print esc(line[i])
  if (keep) print ".fi"
}
{ line[NR] = $0 }
END {
  u = 0
  for (i = 1; i <= NR; i++) if (line[i] ~ /^Usage: /) u = i
  usage = u ? line[u] : ""
  sub(/^Usage: /, "", usage)
  if (level == "SH") {
    if (u) { print ".SH SYNOPSIS"; print ".B " opt(usage) }
    print ".SH DESCRIPTION"
  } else {
    print ".SS " opt(title)
    if (u) { print ".B " opt(usage); print ".br" }
  }
  start = 1
  end = u ? u - 1 : NR
  for (i = 1; i <= end + 1; i++) {
    if (i > end || line[i] ~ /^[ \t]*$/) { paragraph(start, i - 1); start = i + 1 }
  }
  for (i = u + 1; u && i <= NR; i++) {
    l = line[i]
    if (l ~ /^[ \t]*$/) continue
    if (l ~ /^[A-Z][A-Za-z ]*:$/) {
      h = substr(l, 1, length(l) - 1)
      if (level == "SH") print ".SH " toupper(h)
      else { print ".PP"; print ".I " esc(h) }
      continue
    }
    if (l ~ /^      /) {  # the text of the entry above, on a line of its own
      sub(/^[ \t]+/, "", l)
      print esc(l)
      continue
    }
    sub(/^[ \t]+/, "", l)
    if (match(l, /   +/)) {
      print ".TP"
      print ".B " opt(substr(l, 1, RSTART - 1))
      print esc(substr(l, RSTART + RLENGTH))
    } else {
      print ".TP"
      print ".B " opt(l)
    }
  }
}
