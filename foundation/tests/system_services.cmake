# Tests of paths, files, shared libraries, locks, threads, network and host
# information, and the INI file manager.

qv_add_test(foundation_paths SOURCES tests/path_test.cpp LIBS qvdsc)
qv_add_test(foundation_binaryfile SOURCES tests/binaryfile_test.cpp LIBS qvdsc)

# A library to load: by path, by bare name (the test's run path), and as a
# framework bundle that the test lays out under /Library/Frameworks.
add_library(qvdsc_probe MODULE tests/probe_library.cpp)
set_target_properties(qvdsc_probe PROPERTIES PREFIX "lib" OUTPUT_NAME "qvdscprobe")
qv_add_test(foundation_sharedlibrary SOURCES tests/sharedlibrary_test.cpp LIBS qvdsc ${CMAKE_DL_LIBS})
add_dependencies(foundation_sharedlibrary qvdsc_probe)
target_compile_definitions(foundation_sharedlibrary PRIVATE
  QVDSC_PROBE_SO="$<TARGET_FILE:qvdsc_probe>"
  QVDSC_PROBE_DIR="$<TARGET_FILE_DIR:qvdsc_probe>")
set_target_properties(foundation_sharedlibrary PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:qvdsc_probe>")

# Named mutexes are exercised against a second process.
add_executable(foundation_mutex_peer tests/mutex_peer.cpp)
target_link_libraries(foundation_mutex_peer PRIVATE qvdsc)
qv_add_test(foundation_locks SOURCES tests/locks_test.cpp LIBS qvdsc)
add_dependencies(foundation_locks foundation_mutex_peer)
target_compile_definitions(foundation_locks PRIVATE QVDSC_MUTEX_PEER="$<TARGET_FILE:foundation_mutex_peer>")

qv_add_test(foundation_threads SOURCES tests/thread_test.cpp LIBS qvdsc)
qv_add_test(foundation_ipaddress SOURCES tests/ipaddress_test.cpp LIBS qvdsc)
qv_add_test(foundation_hostinfo SOURCES tests/hostinfo_test.cpp LIBS qvdsc)
qv_add_test(foundation_inifilemanager SOURCES tests/inifilemanager_test.cpp LIBS qvdsc)
# Sanitizer builds intercept dlopen, so the test's run path would not apply
# to bare names; the loader's search path does.
set_tests_properties(foundation_sharedlibrary PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:qvdsc_probe>")
