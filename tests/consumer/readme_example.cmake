# The README shows examples/next_token.c in full; fails when the copy there
# differs from the file that the installed-tree test builds and runs.
# Arguments: SOURCE_DIR (the repository).
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/examples/next_token.c example)
string(FIND "${readme}" "A complete program, [`examples/next_token.c`]" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md no longer introduces examples/next_token.c")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
string(FIND "${rest}" "```c\n" open)
string(FIND "${rest}" "\n```\n" close)
if(open LESS 0 OR close LESS open)
  message(FATAL_ERROR "README.md: no C block after the introduction of examples/next_token.c")
endif()
math(EXPR start "${open} + 5")
math(EXPR length "${close} + 1 - ${start}")
string(SUBSTRING "${rest}" ${start} ${length} shown)
if(NOT shown STREQUAL example)
  message(FATAL_ERROR "the C program in README.md differs from examples/next_token.c: copy the "
                      "file into the README again")
endif()
message(STATUS "README.md shows examples/next_token.c as it is")
