if(TARGET TcpipLink AND TARGET qvsiminstr_vxi11)
  target_sources(testing_contract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tcpip.cpp)
  target_link_libraries(testing_contract PRIVATE qvsiminstr qvsiminstr_vxi11)
endif()
