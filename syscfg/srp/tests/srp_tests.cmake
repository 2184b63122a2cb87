qv_add_test(syscfg_srp_math SOURCES tests/encodings_test.cpp tests/groups_test.cpp LIBS qvsrp qvdsc)
qv_add_test(syscfg_srp_session SOURCES tests/session_test.cpp LIBS qvsrp qvdsc)
target_compile_definitions(syscfg_srp_session PRIVATE
  QV_SRP_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/srp_reference.py")
