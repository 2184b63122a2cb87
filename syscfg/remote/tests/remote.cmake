# Remote targets and connections against the fake remote system. The HTTP
# client shim loads libsslbootstrap.so and libqvcurl.so by name.
if(TARGET qvhttp AND "tls" IN_LIST QV_SELECTED)
  qv_add_test(syscfg_remote_targets SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_test.cpp
              LIBS syscfgcoreimpl qvremotesys
              DEPENDS sslbootstrap qvcurl
              ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:sslbootstrap>:$<TARGET_FILE_DIR:qvcurl>")
endif()
