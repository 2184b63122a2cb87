# VXI-11 INSTR session: the ONC RPC message layer and the session with its
# abort and interrupt channels, built into TcpipLink.
target_sources(TcpipLink PRIVATE src/TcpipVxi11Packet.cpp src/TcpipVxi11Sesn.cpp)
