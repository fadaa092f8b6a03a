# Hardened code generation for the optimised configurations, the same set the
# Debian toolchain uses with `hardening=+all`, so that every optimised build
# (a plain `cmake --install` as much as the Debian package) is hardened.
# Debug builds stay as they are: _FORTIFY_SOURCE needs optimisation, and the
# sanitiser build brings its own checks.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Position-independent executables in every build, so that ASLR covers the binary.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(morvalen_hardening_compile_options
    # Undefined first: a distribution may already pass another level.
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "MORVALEN_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    list(APPEND morvalen_hardening_compile_options ${flag})
  endif()
endforeach()

set(morvalen_hardening_link_options)
foreach(flag LINKER:-z,relro LINKER:-z,now)
  string(MAKE_C_IDENTIFIER "MORVALEN_HAS${flag}" supported)
  check_linker_flag(CXX ${flag} ${supported})
  if(${supported})
    list(APPEND morvalen_hardening_link_options ${flag})
  endif()
endforeach()

set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
target_compile_options(morvalen_options INTERFACE "$<${optimised}:${morvalen_hardening_compile_options}>")
target_link_options(morvalen_options INTERFACE "$<${optimised}:${morvalen_hardening_link_options}>")
