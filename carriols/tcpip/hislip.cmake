# HiSLIP: the client connection (a static library, tested on its own against
# the simulated instrument's HiSLIP front end) and the INSTR session built
# into TcpipLink.
add_library(qvhislip STATIC src/TcpipHislipHost.cpp)
target_include_directories(qvhislip PRIVATE src)
target_link_libraries(qvhislip PUBLIC qvtcpipcore qvcarriol)

target_sources(TcpipLink PRIVATE src/TcpipHislipSesn.cpp)
target_link_libraries(TcpipLink PRIVATE qvhislip)
