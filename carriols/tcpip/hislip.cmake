# HiSLIP: the client connection (a static library, tested on its own against
# the simulated instrument's HiSLIP front end) and the INSTR session built
# into TcpipLink.
add_library(qvhislip STATIC src/HislipHost.cpp)
target_link_libraries(qvhislip PUBLIC qvtcpipcore qvcarriol)

target_sources(TcpipLink PRIVATE src/HislipSesn.cpp)
target_link_libraries(TcpipLink PRIVATE qvhislip)

qv_add_test(carriols_tcpip_hislip_host SOURCES tests/hislip_host_test.cpp LIBS qvhislip qvsiminstr TIMEOUT 180)

add_executable(hislip_peer tests/hislip_peer.cpp)
target_link_libraries(hislip_peer PRIVATE VISA)
qv_add_test(carriols_tcpip_hislip SOURCES tests/hislip_session_test.cpp
  LIBS VISA qvsiminstr qvtcpipcore qvcarriol TIMEOUT 240)
add_dependencies(carriols_tcpip_hislip TcpipLink hislip_peer)
target_compile_definitions(carriols_tcpip_hislip PRIVATE
  TCPIPLINK_PATH="$<TARGET_FILE:TcpipLink>" VISA_LIB_PATH="$<TARGET_FILE:VISA>"
  HISLIP_PEER_PATH="$<TARGET_FILE:hislip_peer>")
set_tests_properties(carriols_tcpip_hislip PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan.supp")
