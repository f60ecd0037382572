# Quorvex2 as a Linux desktop program: the scripted tour, installation (program, desktop entry,
# icon, udev rule), the Debian package, and their tests.
add_subdirectory(tools/tour)
include(cmake/Packaging.cmake)
if(QUORVEX_BUILD_TESTS)
  add_subdirectory(tests/desktop)
endif()
