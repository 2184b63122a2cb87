# Notifications from a remote target against the fake remote system.
if(TARGET qvcurl AND "tls" IN_LIST QV_SELECTED)
  qv_add_test(syscfg_remote_notify SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp LIBS syscfgcoreimpl qvremotesys qvfixture_syscfg
              DEPENDS qvcurl sslbootstrap
              ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:sslbootstrap>:$<TARGET_FILE_DIR:qvcurl>")
endif()
