# Shortens a libFuzzer run's log for CI: the progress lines (NEW, REDUCE,
# pulse, ...), the new-function notes and the recommended dictionary become one
# summary line; everything else (the set-up, a crash report, the final
# statistics) passes unchanged.
/^#[0-9]+\t/ { n++; last = $0; next }
/^\tNEW_FUNC/ { next }
/^###### Recommended dictionary/ { dict = 1; next }
/^###### End of recommended dictionary/ { dict = 0; next }
dict { next }
/^Done [0-9]+ runs/ && n { print "fuzz: " n " progress lines; the last: " last; n = 0 }
{ print }
END { if (n) print "fuzz: " n " progress lines; the last: " last }
