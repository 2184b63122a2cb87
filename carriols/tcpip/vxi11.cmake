# VXI-11 INSTR session: the ONC RPC message layer and the session with its
# abort and interrupt channels, built into TcpipLink.
target_sources(TcpipLink PRIVATE src/TcpipVxi11Packet.cpp src/TcpipVxi11Sesn.cpp)

qv_add_test(carriols_tcpip_vxi11_packet SOURCES tests/vxi11_packet_test.cpp src/TcpipVxi11Packet.cpp
  LIBS qvtcpipcore TIMEOUT 60)
target_include_directories(carriols_tcpip_vxi11_packet PRIVATE src)

qv_add_test(carriols_tcpip_vxi11 SOURCES tests/vxi11_session_test.cpp tests/visa_fixture.cpp
  LIBS VISA qvsiminstr_vxi11 qvinstall qvtcpipcore SANDBOX_ARGS --rpcbind
  ENVIRONMENT ${TCPIP_TEST_ENV} TIMEOUT 300)
target_include_directories(carriols_tcpip_vxi11 PRIVATE src)
