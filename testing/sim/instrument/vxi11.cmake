# VXI-11 front end of the simulated instrument. The RPC structures come from
# our own protocol definition (rpc/vxi11.x) through rpcgen; libtirpc encodes
# and decodes them and registers the core channel with the portmapper.
find_program(RPCGEN rpcgen REQUIRED)
find_path(TIRPC_INCLUDE_DIR rpc/rpc.h PATH_SUFFIXES tirpc REQUIRED)
find_library(TIRPC_LIBRARY tirpc REQUIRED)

set(vxi11_gen ${CMAKE_CURRENT_BINARY_DIR}/vxi11gen)
add_custom_command(
  OUTPUT ${vxi11_gen}/vxi11.h ${vxi11_gen}/vxi11_xdr.c
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vxi11_gen}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/rpc/vxi11.x ${vxi11_gen}/vxi11.x
  COMMAND ${CMAKE_COMMAND} -E rm -f ${vxi11_gen}/vxi11.h ${vxi11_gen}/vxi11_xdr.c
  COMMAND ${RPCGEN} -h -o vxi11.h vxi11.x
  COMMAND ${RPCGEN} -c -o vxi11_xdr.c vxi11.x
  WORKING_DIRECTORY ${vxi11_gen}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/rpc/vxi11.x
  VERBATIM)
# rpcgen's output is not ours to keep warning-free.
set_source_files_properties(${vxi11_gen}/vxi11_xdr.c PROPERTIES COMPILE_OPTIONS "-w")

add_library(qvsiminstr_vxi11 STATIC src/Vxi11Server.cpp ${vxi11_gen}/vxi11_xdr.c)
target_include_directories(qvsiminstr_vxi11 PUBLIC include PRIVATE ${vxi11_gen} ${TIRPC_INCLUDE_DIR})
target_link_libraries(qvsiminstr_vxi11 PUBLIC qvsiminstr Threads::Threads PRIVATE ${TIRPC_LIBRARY})
target_link_libraries(siminstr PRIVATE qvsiminstr_vxi11)
