# HiSLIP: the client connection (a static library, tested on its own against
# the simulated instrument's HiSLIP front end) and the INSTR session built
# into TcpipLink.
add_library(qvhislip STATIC src/TcpipHislipHost.cpp)
target_include_directories(qvhislip PRIVATE src)
target_link_libraries(qvhislip PUBLIC qvtcpipcore qvcarriol)

target_sources(TcpipLink PRIVATE src/TcpipHislipSesn.cpp)
target_link_libraries(TcpipLink PRIVATE qvhislip)

qv_add_test(carriols_tcpip_hislip_host SOURCES tests/hislip_host_test.cpp LIBS qvhislip qvsiminstr TIMEOUT 180)
target_include_directories(carriols_tcpip_hislip_host PRIVATE src)

add_executable(hislip_peer tests/hislip_peer.cpp)
target_link_libraries(hislip_peer PRIVATE VISA)
qv_add_test(carriols_tcpip_hislip SOURCES tests/hislip_session_test.cpp
  LIBS VISA qvsiminstr qvinstall qvtcpipcore qvcarriol DEPENDS hislip_peer
  DEFINES HISLIP_PEER_PATH="$<TARGET_FILE:hislip_peer>" ENVIRONMENT ${TCPIP_TEST_ENV} TIMEOUT 240)
target_include_directories(carriols_tcpip_hislip PRIVATE src)
