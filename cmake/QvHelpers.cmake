# Helpers shared by every folder.

set(QV_SANDBOX ${PROJECT_SOURCE_DIR}/testing/sandbox)

# qv_add_test(<name> SOURCES ... [LIBS ...] [SANDBOX_ARGS ...] [TIMEOUT s]
#             [LABELS ...])
# Builds a GoogleTest program and registers it as one test that runs inside
# testing/sandbox, so tests use the system's real paths, IPC names and ports
# without touching the host or each other.
function(qv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;SANDBOX_ARGS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name}
    COMMAND ${QV_SANDBOX} --keep ${PROJECT_BINARY_DIR} ${T_SANDBOX_ARGS} -- $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# qv_add_sandbox_test(<name> COMMAND cmd args... [SANDBOX_ARGS ...] [TIMEOUT s])
# Registers any command (a script, a program) to run inside the sandbox.
function(qv_add_sandbox_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;SANDBOX_ARGS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${QV_SANDBOX} --keep ${PROJECT_BINARY_DIR} ${T_SANDBOX_ARGS} -- ${T_COMMAND}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# qv_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program.
function(qv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# qv_add_subfolders(): adds every direct sub-folder that has a CMakeLists.txt.
macro(qv_add_subfolders)
  file(GLOB _qv_subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_subs)
  foreach(_qv_sub IN LISTS _qv_subs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_sub}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_sub}/CMakeLists.txt)
      add_subdirectory(${_qv_sub})
    endif()
  endforeach()
endmacro()

# Where an installation puts the deliverables (the system looks there).
set(QV_FRAMEWORK_DIR /Library/Frameworks/VISA.framework)
set(QV_CARRIOL_DIR ${QV_FRAMEWORK_DIR}/Frameworks)
set(QV_CARRIOL_DESCRIPTOR_DIR /Library/Preferences/QVvisa/Carriol)

# qv_add_carriol(<name> SOURCES ... [LIBS ...])
# A carriol image <name>.so built on carriols/framework: exports only its
# entry points, leaves no symbol unresolved, gets the descriptor <name>.ini
# that announces it to the VISA library, and installs both where the library
# looks for them.
function(qv_add_carriol name)
  cmake_parse_arguments(C "" "" "SOURCES;LIBS" ${ARGN})
  set(map ${PROJECT_SOURCE_DIR}/carriols/framework/carriol-exports.map)
  add_library(${name} MODULE ${C_SOURCES})
  target_link_libraries(${name} PRIVATE ${C_LIBS} qvcarriol VISA)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LINK_DEPENDS ${map})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set(QV_CARRIOL_NAME ${name})
  set(QV_CARRIOL_PATH ${QV_CARRIOL_DIR}/${name}.so)
  configure_file(${PROJECT_SOURCE_DIR}/carriols/framework/carriol.ini.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}.ini @ONLY)
  install(TARGETS ${name} LIBRARY DESTINATION ${QV_CARRIOL_DIR})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.ini DESTINATION ${QV_CARRIOL_DESCRIPTOR_DIR})
endfunction()
