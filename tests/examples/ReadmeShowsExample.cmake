# Fails unless README (a file) shows EXAMPLE (a source file) whole, without
# the example's opening comment lines, in a code block: the README's first
# screen copies the lambda-handler example, and the two must not drift apart.
file(READ "${README}" Readme)
file(READ "${EXAMPLE}" Example)
string(REGEX REPLACE "^(//[^\n]*\n)+" "" Body "${Example}")
string(FIND "${Readme}" "```cpp\n${Body}```" At)
if(At EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${EXAMPLE} as it is now (from its first #include on)")
endif()
