# Helpers shared by every folder.

set(QV_SANDBOX ${PROJECT_SOURCE_DIR}/testing/sandbox)

# qv_add_test(<name> SOURCES ... | COMMAND cmd args...
#             [LIBS ...] [DEPENDS targets...] [DEFINES name=value...]
#             [ENVIRONMENT var=value...] [SANDBOX_ARGS ...] [TIMEOUT s] [LABELS ...]
#             [ALONE])
# The one way to register a test. SOURCES builds a GoogleTest program (linked
# with LIBS, compiled with DEFINES); COMMAND runs any program or script.
# Either way the test runs inside testing/sandbox, so it uses the system's
# real paths, IPC names and ports without touching the host or other tests.
# DEPENDS: targets the test needs built (carriols it loads, helper programs).
# Tests are registered in <folder>/tests/CMakeLists.txt, which the folder adds
# only if(BUILD_TESTING); with BUILD_TESTING off this does nothing.
#
# The target <name> may be given further sources, libraries, definitions,
# include folders and properties after the call. Once the folder's
# CMakeLists.txt is done, its SOURCES tests that ended up with the same
# libraries, include folders, options and properties are compiled into one
# program (see qv_merge_tests); each keeps its ctest entry and its program
# path, a link to the merged program that runs only that test's cases.
# ALONE keeps a test in a program of its own; so does a source that acts on
# the whole program (its own main(), a global test environment, GoogleTest
# flags, a replaced operator new or delete, sanitizer defaults).
function(qv_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "ALONE" "TIMEOUT" "SOURCES;COMMAND;LIBS;DEPENDS;DEFINES;ENVIRONMENT;SANDBOX_ARGS;LABELS" ${ARGN})
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    # Test programs are grouped by qv_merge_tests, not in unity batches.
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    qv_use_gtest_pch(${name})
    if(QV_TEST_CODE_OPTIONS)
      target_compile_options(${name} PRIVATE ${QV_TEST_CODE_OPTIONS})
      foreach(src IN LISTS T_SOURCES)
        _qv_keep_system_checks(${src} ${src})
      endforeach()
    endif()
    if(T_DEFINES)
      target_compile_definitions(${name} PRIVATE ${T_DEFINES})
    endif()
    if(T_DEPENDS)
      add_dependencies(${name} ${T_DEPENDS})
    endif()
    set_target_properties(${name} PROPERTIES QV_TEST_ALONE "${T_ALONE}")
    set_property(DIRECTORY APPEND PROPERTY QV_TESTS ${name})
    get_property(scheduled DIRECTORY PROPERTY QV_MERGE_SCHEDULED)
    if(NOT scheduled AND QV_MERGE_TESTS)
      set_property(DIRECTORY PROPERTY QV_MERGE_SCHEDULED ON)
      cmake_language(DEFER CALL qv_merge_tests)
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

# A source of the system itself that a test program compiles (<src>, compiled
# as <unit>) keeps UBSan where the test code goes without it.
function(_qv_keep_system_checks src unit)
  if(NOT "-fno-sanitize=undefined" IN_LIST QV_TEST_CODE_OPTIONS)
    return()
  endif()
  get_filename_component(path ${src} ABSOLUTE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
  if(NOT rel MATCHES "(^|/)tests?/|^testing/|^bench/|_test\\.(cpp|cc|cxx)$")
    set_property(SOURCE ${unit} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=undefined)
  endif()
endfunction()

# Properties of a test program that must be the same for tests to share one.
set(QV_MERGE_KEY_PROPERTIES
  LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_FEATURES LINK_OPTIONS LINK_DIRECTORIES
  LINK_DEPENDS COMPILE_FLAGS LINK_FLAGS ENABLE_EXPORTS BUILD_RPATH INSTALL_RPATH SKIP_BUILD_RPATH
  RUNTIME_OUTPUT_DIRECTORY OUTPUT_NAME SUFFIX DISABLE_PRECOMPILE_HEADERS CXX_STANDARD CXX_EXTENSIONS
  POSITION_INDEPENDENT_CODE CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN LINK_WHAT_YOU_USE
  INTERPROCEDURAL_OPTIMIZATION)
# A source that matches acts on its whole program.
set(QV_ALONE_PATTERN
  "int main *\\(|AddGlobalTestEnvironment|GTEST_FLAG|^[a-z ]*void *\\* *operator new|^[a-z ]*void operator delete|__(a|l|ub)san_default")

# qv_merge_tests(): run at the end of a folder that registered SOURCES tests.
# Tests whose programs have the same key properties (above) become one
# program: their test sources are compiled together in one translation unit
# (GoogleTest's templates are instantiated once, not once per test), each
# other source in one of its own, and the program is linked once. Definitions
# all of them share stay the program's; a test's own wrap its sources in the
# unit. The tests' own targets are left out of the build; their program paths
# become links to the merged program, whose main() (cmake/test_main.cpp) runs
# the cases of the sources of the test it is started as. Names that two
# sources of one unit define both fail to compile, so no two tests' helpers
# meet silently; a case name two tests define fails the program at start.
function(qv_merge_tests)
  get_property(tests DIRECTORY PROPERTY QV_TESTS)
  set(keys)
  foreach(t IN LISTS tests)
    _qv_merge_candidate(${t} ok)
    if(NOT ok)
      continue()
    endif()
    set(key)
    foreach(p IN LISTS QV_MERGE_KEY_PROPERTIES)
      get_target_property(v ${t} ${p})
      string(APPEND key "${p}=${v}|")
    endforeach()
    string(MD5 key "${key}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(members_${key})
    endif()
    # A source two tests share is compiled once, so its definitions must agree.
    get_target_property(sources ${t} QV_MERGE_SOURCES)
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(NOT defs)
      set(defs)
    endif()
    set(clash OFF)
    foreach(src IN LISTS sources)
      string(MD5 skey "${key}${src}")
      if(DEFINED defs_${skey} AND NOT defs_${skey} STREQUAL "${defs}")
        set(clash ON)
      endif()
    endforeach()
    if(clash)
      continue()
    endif()
    foreach(src IN LISTS sources)
      string(MD5 skey "${key}${src}")
      set(defs_${skey} "${defs}")
    endforeach()
    list(APPEND members_${key} ${t})
  endforeach()

  file(RELATIVE_PATH tag ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${tag}" tag)
  set(n 0)
  foreach(key IN LISTS keys)
    list(LENGTH members_${key} count)
    if(count EQUAL 1)
      # A test of several test sources alone in its group: its sources still
      # share one unit.
      get_target_property(sources ${members_${key}} QV_MERGE_SOURCES)
      list(FILTER sources INCLUDE REGEX "_test\\.(cpp|cc|cxx)$")
      list(LENGTH sources count)
    endif()
    if(count GREATER 1)
      math(EXPR n "${n} + 1")
      _qv_merge_program(qvtests_${tag}_${n} ${members_${key}})
    endif()
  endforeach()
endfunction()

# ok: whether test program <t> may share a program: plain sources of the
# source tree, none of them acting on the whole program.
function(_qv_merge_candidate t ok)
  set(${ok} OFF PARENT_SCOPE)
  get_target_property(alone ${t} QV_TEST_ALONE)
  get_target_property(output_name ${t} OUTPUT_NAME)
  if(alone OR output_name)
    return()
  endif()
  get_target_property(sources ${t} SOURCES)
  get_target_property(dir ${t} SOURCE_DIR)
  set(absolute)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      return()
    endif()
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
    get_source_file_property(generated ${src} GENERATED)
    if(generated OR NOT EXISTS ${src})
      return()
    endif()
    file(STRINGS ${src} hits REGEX "${QV_ALONE_PATTERN}")
    if(hits)
      return()
    endif()
    list(APPEND absolute ${src})
  endforeach()
  set_target_properties(${t} PROPERTIES QV_MERGE_SOURCES "${absolute}")
  set(${ok} ON PARENT_SCOPE)
endfunction()

# The #define and #undef lines of a list of compile definitions.
function(_qv_define_lines defs define_out undef_out)
  set(define)
  set(undef)
  foreach(d IN LISTS defs)
    string(FIND "${d}" "=" eq)
    if(eq EQUAL -1)
      set(macro "${d}")
      set(value "")
    else()
      string(SUBSTRING "${d}" 0 ${eq} macro)
      math(EXPR eq "${eq} + 1")
      string(SUBSTRING "${d}" ${eq} -1 value)
    endif()
    string(APPEND define "#define ${macro} ${value}\n")
    string(REGEX REPLACE "\\(.*" "" bare "${macro}")
    string(APPEND undef "#undef ${bare}\n")
  endforeach()
  set(${define_out} "${define}" PARENT_SCOPE)
  set(${undef_out} "${undef}" PARENT_SCOPE)
endfunction()

function(_qv_merge_program program)
  set(members ${ARGN})
  list(GET members 0 first)
  # Definitions every member has stay the program's.
  get_target_property(common ${first} COMPILE_DEFINITIONS)
  if(NOT common)
    set(common)
  endif()
  foreach(t IN LISTS members)
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(NOT defs)
      set(defs)
    endif()
    set(kept)
    foreach(d IN LISTS common)
      if(d IN_LIST defs)
        list(APPEND kept "${d}")
      endif()
    endforeach()
    set(common ${kept})
  endforeach()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${program}.src)
  # GCC takes the included sources for headers and warns where their classes
  # use their own file-local types, as every test fixture does.
  list(JOIN members " " names)
  string(CONCAT unit "// Generated by qv_merge_tests: the test sources of ${names}.\n"
                "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n")
  set(table "// Generated by qv_merge_tests: each test's sources.\nextern const char* const qv_test_members[] = {\n")
  set(helpers)
  set(seen)
  set(deps)
  foreach(t IN LISTS members)
    get_target_property(sources ${t} QV_MERGE_SOURCES)
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(NOT defs)
      set(defs)
    endif()
    set(own)
    foreach(d IN LISTS defs)
      if(NOT d IN_LIST common)
        list(APPEND own "${d}")
      endif()
    endforeach()
    _qv_define_lines("${own}" define undef)
    string(APPEND table "    \"=${t}\",\n")
    foreach(src IN LISTS sources)
      string(APPEND table "    \"${src}\",\n")
      if(src IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${src})
      if(src MATCHES "_test\\.(cpp|cc|cxx)$")
        string(APPEND unit "${define}#include \"${src}\"\n${undef}")
      else()
        # Sources other than tests (fixtures, the code under test) keep a unit
        # of their own, as they had.
        list(LENGTH helpers h)
        get_filename_component(base ${src} NAME_WE)
        set(out ${dir}/${h}_${base}.cpp)
        file(GENERATE OUTPUT ${out} CONTENT "${define}#include \"${src}\"\n" TARGET ${first})
        _qv_keep_system_checks(${src} ${out})
        list(APPEND helpers ${out})
      endif()
    endforeach()
    get_target_property(d ${t} MANUALLY_ADDED_DEPENDENCIES)
    if(d)
      list(APPEND deps ${d})
    endif()
  endforeach()
  string(APPEND table "    nullptr};\n")
  file(GENERATE OUTPUT ${dir}/tests.cpp CONTENT "${unit}" TARGET ${first})
  file(GENERATE OUTPUT ${dir}/members.cpp CONTENT "${table}")

  add_executable(${program} ${dir}/tests.cpp ${dir}/members.cpp ${helpers})
  set_target_properties(${program} PROPERTIES UNITY_BUILD OFF)
  foreach(p IN LISTS QV_MERGE_KEY_PROPERTIES)
    get_target_property(v ${first} ${p})
    if(NOT v STREQUAL "v-NOTFOUND")
      set_property(TARGET ${program} PROPERTY ${p} "${v}")
    endif()
  endforeach()
  get_target_property(libs ${first} LINK_LIBRARIES)
  list(TRANSFORM libs REPLACE "^GTest::gtest_main$" qv_test_main)
  set_property(TARGET ${program} PROPERTY LINK_LIBRARIES "${libs}")
  set_property(TARGET ${program} PROPERTY COMPILE_DEFINITIONS "${common}")
  get_target_property(nopch ${first} DISABLE_PRECOMPILE_HEADERS)
  if(NOT nopch)
    qv_use_gtest_pch(${program})
  endif()
  if(deps)
    list(REMOVE_DUPLICATES deps)
    add_dependencies(${program} ${deps})
  endif()
  foreach(t IN LISTS members)
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    # By path, not $<TARGET_FILE:${t}>, which would make the test's own
    # program a dependency.
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ln -sfn $<TARGET_FILE_NAME:${program}> $<TARGET_FILE_DIR:${program}>/${t} VERBATIM)
  endforeach()
endfunction()

# One precompiled <gtest/gtest.h> for every test program: parsing it costs
# more than most tests' own code. Test programs are executables with the same
# flags (-fPIE, sanitizers, GTest's definitions), so all reuse one header
# built by qv_gtest_pch; a program whose flags differ gets a -Winvalid-pch
# warning and parses the header itself. ccache caches such compiles only
# with the sloppiness set here.
if(BUILD_TESTING AND NOT TARGET qv_gtest_pch)
  add_library(qv_gtest_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/gtest_pch.cpp)
  set_target_properties(qv_gtest_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF)
  target_compile_options(qv_gtest_pch PRIVATE -fPIE)
  target_link_libraries(qv_gtest_pch PRIVATE GTest::gtest)
  target_precompile_headers(qv_gtest_pch PRIVATE <gtest/gtest.h>)
  if(NOT QV_OPTIMISE_TEST_PROGRAMS)
    # The header's users are compiled so; an optimisation level that differs
    # would make it invalid for them.
    target_compile_options(qv_gtest_pch PRIVATE -O0)
  endif()
  # main() of merged test programs (qv_merge_tests).
  add_library(qv_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
  set_target_properties(qv_test_main PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF)
  target_compile_options(qv_test_main PRIVATE -fPIE)
  target_link_libraries(qv_test_main PUBLIC GTest::gtest)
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

# qv_unity_finish(<dir>): readies the unity batches of the targets of <dir>
# and the folders below it. GCC takes a batch's included sources for headers
# and warns where their classes use their own file-local types.
function(qv_unity_finish dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(unity ${t} UNITY_BUILD)
    if(unity)
      set_property(TARGET ${t} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE
                   "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_unity_finish(${sub})
  endforeach()
endfunction()

# qv_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program.
function(qv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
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
