# qvusbsim (testing/usbsim) is defined after this folder; UsbLink's own tests
# link it the same way.
if(TARGET UsbLink)
  target_sources(testing_contract PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usb.cpp)
  target_link_libraries(testing_contract PRIVATE qvusbsim)
  add_dependencies(testing_contract UsbLink)
endif()
