# The warnings of our own targets, in one place. Third-party headers come
# from system include directories, so their warnings never count.
#
# Every build warns with -Wall -Wextra. The strict build
# (MORVALEN_WARNINGS_AS_ERRORS, the test and release-check presets) adds the
# list below and fails on any warning: conversions, shadowing and old casts,
# plus the checks GCC does at no cost beyond a rebuild (a null pointer
# dereferenced on some path, an if/else-if chain testing the same condition
# twice, branches that do the same, a logical operator where a bitwise one was
# meant, format strings that are not literals, a cast that raises alignment).
# clang (the fuzz build) takes the ones it knows.
target_compile_options(morvalen_options INTERFACE -Wall -Wextra)

set(morvalen_strict_warnings -Werror -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
                             -Wnon-virtual-dtor -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wcast-align)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND morvalen_strict_warnings -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
endif()
if(MORVALEN_WARNINGS_AS_ERRORS)
  target_compile_options(morvalen_options INTERFACE ${morvalen_strict_warnings})
endif()
