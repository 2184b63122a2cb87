# Helpers shared by every folder.

set(QV_SANDBOX ${PROJECT_SOURCE_DIR}/testing/sandbox)

# qv_add_test(<name> SOURCES ... | COMMAND cmd args...
#             [LIBS ...] [DEPENDS targets...] [DEFINES name=value...]
#             [ENVIRONMENT var=value...] [SANDBOX_ARGS ...] [TIMEOUT s] [LABELS ...])
# The one way to register a test. SOURCES builds a GoogleTest program (linked
# with LIBS, compiled with DEFINES); COMMAND runs any program or script.
# Either way the test runs inside testing/sandbox, so it uses the system's
# real paths, IPC names and ports without touching the host or other tests.
# DEPENDS: targets the test needs built (carriols it loads, helper programs).
# Tests are registered in <folder>/tests/CMakeLists.txt, which the folder adds
# only if(BUILD_TESTING); with BUILD_TESTING off this does nothing.
function(qv_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;COMMAND;LIBS;DEPENDS;DEFINES;ENVIRONMENT;SANDBOX_ARGS;LABELS" ${ARGN})
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    qv_use_gtest_pch(${name})
    if(T_DEFINES)
      target_compile_definitions(${name} PRIVATE ${T_DEFINES})
    endif()
    if(T_DEPENDS)
      add_dependencies(${name} ${T_DEPENDS})
    endif()
    set(T_COMMAND $<TARGET_FILE:${name}>)
  elseif(NOT T_COMMAND)
    message(FATAL_ERROR "qv_add_test(${name}): SOURCES or COMMAND")
  endif()
  add_test(NAME ${name}
    COMMAND ${QV_SANDBOX} --keep ${PROJECT_BINARY_DIR} ${T_SANDBOX_ARGS} -- ${T_COMMAND}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# One precompiled <gtest/gtest.h> for every test program: parsing it costs
# more than most tests' own code. Test programs are executables with the same
# flags (-fPIE, sanitizers, GTest's definitions), so all reuse one header
# built by qv_gtest_pch; a program whose flags differ gets a -Winvalid-pch
# warning and parses the header itself. ccache caches such compiles only
# with the sloppiness set here.
if(BUILD_TESTING AND NOT TARGET qv_gtest_pch)
  add_library(qv_gtest_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/gtest_pch.cpp)
  set_target_properties(qv_gtest_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qv_gtest_pch PRIVATE -fPIE)
  target_link_libraries(qv_gtest_pch PRIVATE GTest::gtest)
  target_precompile_headers(qv_gtest_pch PRIVATE <gtest/gtest.h>)
endif()
set(QV_PCH_LAUNCHER)
if(CCACHE_PROGRAM AND TARGET qv_gtest_pch)
  set(QV_PCH_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set_target_properties(qv_gtest_pch PROPERTIES CXX_COMPILER_LAUNCHER "${QV_PCH_LAUNCHER}")
endif()

function(qv_use_gtest_pch target)
  target_precompile_headers(${target} REUSE_FROM qv_gtest_pch)
  if(QV_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${QV_PCH_LAUNCHER}")
  endif()
endfunction()

# qv_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program.
function(qv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# qv_add_subfolders(): adds every direct sub-folder that has a CMakeLists.txt,
# except tests/: the folder adds its own tests when tests are built.
macro(qv_add_subfolders)
  file(GLOB _qv_subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_subs)
  foreach(_qv_sub IN LISTS _qv_subs)
    if(NOT _qv_sub STREQUAL "tests" AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_sub}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_sub}/CMakeLists.txt)
      add_subdirectory(${_qv_sub})
    endif()
  endforeach()
endmacro()

# Install places and the run-path rule.
include(QvInstall)

# qv_add_carriol(<name> SOURCES ... [LIBS ...] [TEST_ONLY])
# A carriol image <name>.so built on carriols/framework: exports only its
# entry points, leaves no symbol unresolved, gets the descriptor <name>.ini
# that announces it to the VISA library, and installs both where the library
# looks for them (TEST_ONLY: built for tests, never installed).
function(qv_add_carriol name)
  cmake_parse_arguments(C "TEST_ONLY" "" "SOURCES;LIBS" ${ARGN})
  set(map ${PROJECT_SOURCE_DIR}/carriols/framework/carriol-exports.map)
  add_library(${name} MODULE ${C_SOURCES})
  target_link_libraries(${name} PRIVATE ${C_LIBS} qvcarriol VISA)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LINK_DEPENDS ${map})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set(QV_CARRIOL_NAME ${name})
  set(QV_CARRIOL_PATH ${QV_CARRIOL_DIR}/${name}.so)
  configure_file(${PROJECT_SOURCE_DIR}/carriols/framework/carriol.ini.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}.ini @ONLY)
  if(NOT C_TEST_ONLY)
    qv_install(${name} DESTINATION ${QV_CARRIOL_DIR})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.ini DESTINATION ${QV_CARRIOL_DESCRIPTOR_DIR})
  endif()
endfunction()
