# Remote calls and the remote provider against the fake remote system.
if(TARGET qvcurl AND "tls" IN_LIST QV_SELECTED)
  qv_add_test(syscfg_remote_call SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_test.cpp
              LIBS syscfgcoreimpl qvremotesys syscfgrpcfake_lib
              DEFINES QV_REMOTESYS_FIXTURES="${PROJECT_SOURCE_DIR}/testing/fakes/remote-system/fixtures"
              DEPENDS qvcurl sslbootstrap
              ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:sslbootstrap>:$<TARGET_FILE_DIR:qvcurl>")
endif()
