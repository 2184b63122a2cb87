# VXI-11 INSTR session: the ONC RPC message layer and the session with its
# abort and interrupt channels, built into TcpipLink.
target_sources(TcpipLink PRIVATE src/Vxi11Packet.cpp src/Vxi11Sesn.cpp)

qv_add_test(carriols_tcpip_vxi11_packet SOURCES tests/vxi11_packet_test.cpp src/Vxi11Packet.cpp
  LIBS qvtcpipcore TIMEOUT 60)

qv_add_test(carriols_tcpip_vxi11 SOURCES tests/vxi11_session_test.cpp tests/visa_fixture.cpp
  LIBS VISA qvsiminstr_vxi11 qvtcpipcore SANDBOX_ARGS --rpcbind TIMEOUT 300)
add_dependencies(carriols_tcpip_vxi11 TcpipLink)
target_compile_definitions(carriols_tcpip_vxi11 PRIVATE
  TCPIPLINK_PATH="$<TARGET_FILE:TcpipLink>" VISA_LIB_PATH="$<TARGET_FILE:VISA>")
set_tests_properties(carriols_tcpip_vxi11 PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan.supp")
