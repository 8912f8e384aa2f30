# Keeps CI's log short: what passed is left out, what failed and every summary
# stays.
#  - the build tools' progress lines ("[12/180] Building ...") are dropped
#    (a failed step prints "FAILED:" and the compiler's message, which stay);
#  - ctest's "Start" lines and the lines of passing tests are dropped (its
#    summary, and each failing test's output, stay);
#  - a libFuzzer run's progress lines (NEW, REDUCE, pulse, ...), its new-function
#    notes and its recommended dictionary become one line (its set-up, a crash
#    report and the final statistics stay).
/^\[[0-9]+\/[0-9]+\] / { next }
/^ *Start +[0-9]+: / { next }
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/ { next }
/^#[0-9]+\t/ { n++; last = $0; next }
/^\tNEW_FUNC/ { next }
/^###### Recommended dictionary/ { dict = 1; next }
/^###### End of recommended dictionary/ { dict = 0; next }
dict { next }
n && !/^#[0-9]+\t/ { print "fuzz: " n " progress lines; the last: " last; n = 0 }
{ print; fflush() }
END { if (n) print "fuzz: " n " progress lines; the last: " last }
