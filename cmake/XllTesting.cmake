# Test helpers shared by every test folder.
#
# xll_add_gtest(target [TIMEOUT s]): registers a GoogleTest program. Native
# builds list its cases one by one; Windows builds run the whole program once
# under Wine (one Wine process per program is much faster than one per case),
# with the Wine server fixture up.
# xll_add_test(name COMMAND ...): a plain test, run under Wine on Windows.

enable_testing()
include(GoogleTest)

if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Windows loads the driver and the compiler only by a full path; under Wine
# the Unix root is drive Z:, so ${XLL_WINE_DRIVE}<a build file's path> is one there.
set(XLL_WINE_DRIVE "")
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(XLL_WINE_DRIVE Z:)
  set(XLL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${XLL_WINEPREFIX} WINEDEBUG=-all wine)
  add_test(NAME wine.start COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-server.sh start ${XLL_WINEPREFIX})
  add_test(NAME wine.stop COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-server.sh stop ${XLL_WINEPREFIX})
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
endif()

function(xll_test_properties name)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

function(xll_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
  # TIMEOUT: seconds per case (natively), the bound on a case that hangs.
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(CMAKE_CROSSCOMPILING AND WIN32)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600
      ENVIRONMENT "${ARG_ENVIRONMENT}" LABELS "${ARG_LABELS}")
    xll_test_properties(${target})
  else()
    # gtest_discover_tests loses every ENVIRONMENT entry after the first; run
    # the program through env instead, for discovery and every case alike.
    if(ARG_ENVIRONMENT)
      set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR env ${ARG_ENVIRONMENT})
    endif()
    gtest_discover_tests(${target} PROPERTIES LABELS "${ARG_LABELS}" ${timeout} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(xll_add_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  xll_test_properties(${name})
endfunction()
