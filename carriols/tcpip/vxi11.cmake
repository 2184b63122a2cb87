# VXI-11 INSTR session: the ONC RPC message layer and the session with its
# abort and interrupt channels, built into TcpipLink.
target_sources(TcpipLink PRIVATE src/Vxi11Packet.cpp src/Vxi11Sesn.cpp)

qv_add_test(carriols_tcpip_vxi11_packet SOURCES tests/vxi11_packet_test.cpp src/Vxi11Packet.cpp
  LIBS qvtcpipcore qvtcpip_private TIMEOUT 60)

qv_add_test(carriols_tcpip_vxi11 SOURCES tests/vxi11_session_test.cpp tests/visa_fixture.cpp
  LIBS VISA qvsiminstr_vxi11 qvinstall qvtcpipcore qvtcpip_private SANDBOX_ARGS --rpcbind
  ENVIRONMENT ${TCPIP_TEST_ENV} TIMEOUT 300)
