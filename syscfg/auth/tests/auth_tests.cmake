# Units of the login client (no traffic), and logins against the fake remote
# system's login side (testing/fakes/remote-system/srp_login.py) through the
# HTTP client shim with the real TLS bootstrap and curl library.
qv_add_test(syscfg_auth_units SOURCES tests/units_test.cpp LIBS qvauth qvsrp qvdsc PkgConfig::QV_CRYPTOPP)
target_include_directories(syscfg_auth_units PRIVATE src)

# The TLS bootstrap (tls/) is added after this folder.
if("tls" IN_LIST QV_SELECTED AND TARGET qvcurl)
  qv_add_test(syscfg_auth_login SOURCES tests/login_test.cpp LIBS qvauth qvsocket qvremotesys
    DEPENDS sslbootstrap qvcurl
    ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:sslbootstrap>:$<TARGET_FILE_DIR:qvcurl>")
  # The HTTP client shim's curl_* functions leave the program.
  set_target_properties(syscfg_auth_login PROPERTIES ENABLE_EXPORTS ON)
endif()
