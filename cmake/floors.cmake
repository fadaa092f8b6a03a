# The floors of the code base are enforced by linking. A static library only
# gives the linker the objects something asked for, so a call from a floor to
# one above it would still link whenever the program happened to pull that
# object in for another reason. morvalen_check_floor(<floor>) therefore links
# every object of <floor> into a program of its own, together with what
# <floor> links and nothing else: a reference to a floor above it is then an
# undefined symbol, and the build fails naming it. The program is never run.
function(morvalen_check_floor floor)
  add_executable(${floor}_floor_check ${PROJECT_SOURCE_DIR}/cmake/floor_check.cpp)
  target_link_libraries(${floor}_floor_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${floor}>")
  set_target_properties(${floor}_floor_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/floor-checks)
endfunction()
