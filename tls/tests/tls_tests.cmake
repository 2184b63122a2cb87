# Steps of the bootstrap in processes of their own (tls_probe), stand-in
# OpenSSL libraries for the loader-path cases, and the trace engine double.
add_executable(tls_probe tests/tls_probe.cpp src/exports.cpp)
target_link_libraries(tls_probe PRIVATE sslbootstrap_core)

# One folder per loader setup, each put first on the loader path by a test.
function(tls_stub folder)
  cmake_parse_arguments(S "" "" "CRYPTO_DEFS" ${ARGN})
  add_library(tls_stub_crypto_${folder} SHARED tests/openssl_stub.cpp)
  add_library(tls_stub_ssl_${folder} SHARED tests/openssl_stub.cpp)
  target_compile_definitions(tls_stub_crypto_${folder} PRIVATE ${S_CRYPTO_DEFS})
  target_compile_definitions(tls_stub_ssl_${folder} PRIVATE STUB_SSL)
  foreach(t crypto ssl)
    set_target_properties(tls_stub_${t}_${folder} PROPERTIES OUTPUT_NAME ${t} SUFFIX ".so.3"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stubs/${folder})
  endforeach()
  list(APPEND TLS_STUB_TARGETS tls_stub_crypto_${folder} tls_stub_ssl_${folder})
  set(TLS_STUB_TARGETS ${TLS_STUB_TARGETS} PARENT_SCOPE)
endfunction()
tls_stub(complete)
tls_stub(missing-name CRYPTO_DEFS STUB_OMIT_X509_FREE)
tls_stub(unseeded CRYPTO_DEFS STUB_UNSEEDED)

qv_add_test(tls_bootstrap SOURCES tests/bootstrap_test.cpp LIBS qvdsc TIMEOUT 600)
target_compile_definitions(tls_bootstrap PRIVATE
  QV_TLS_PROBE="$<TARGET_FILE:tls_probe>"
  QV_TLS_STUBS="${CMAKE_CURRENT_BINARY_DIR}/stubs"
  QV_TRACEENGINE_DOUBLE="$<TARGET_FILE:qv_traceengine>")
add_dependencies(tls_bootstrap tls_probe qv_traceengine ${TLS_STUB_TARGETS})

qv_add_test(tls_status_trace SOURCES tests/status_trace_test.cpp LIBS sslbootstrap_core)
target_compile_definitions(tls_status_trace PRIVATE
  QV_TRACEENGINE_DOUBLE="$<TARGET_FILE:qv_traceengine>"
  QV_SSLBOOTSTRAP="$<TARGET_FILE:sslbootstrap>")
add_dependencies(tls_status_trace qv_traceengine sslbootstrap)

# The HTTP client shim with the real bootstrap, against openssl s_server.
if(TARGET qvhttp)
  qv_add_test(tls_https SOURCES tests/https_test.cpp LIBS qvhttp qvdsc)
  add_dependencies(tls_https sslbootstrap qvcurl)
  set_tests_properties(tls_https PROPERTIES ENVIRONMENT
    "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:sslbootstrap>:$<TARGET_FILE_DIR:qvcurl>")
endif()
