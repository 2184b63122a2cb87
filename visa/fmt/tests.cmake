# Formatted I/O. The engine (number conversion, buffers, output and input)
# knows nothing of sessions, so its tests link it alone; the API tests go
# through libVISA and the test carriol.
set(_fmt ${CMAKE_CURRENT_LIST_DIR})
add_library(visafmt_engine STATIC
  ${_fmt}/fmt_number.cpp ${_fmt}/fmt_buffer.cpp ${_fmt}/fmt_output.cpp ${_fmt}/fmt_input.cpp ${_fmt}/fmt_bodies.cpp)
target_include_directories(visafmt_engine PUBLIC ${_fmt} ${CMAKE_CURRENT_SOURCE_DIR}/include)

qv_add_test(visa_fmt_number SOURCES ${_fmt}/tests/fmt_number_test.cpp LIBS visafmt_engine)
qv_add_test(visa_fmt_buffer SOURCES ${_fmt}/tests/fmt_buffer_test.cpp LIBS visafmt_engine)
qv_add_test(visa_fmt_output SOURCES ${_fmt}/tests/fmt_output_test.cpp LIBS visafmt_engine)
qv_add_test(visa_fmt_input SOURCES ${_fmt}/tests/fmt_input_test.cpp LIBS visafmt_engine)

# A carriol whose reads and writes are scripted by the test program.
add_library(FmtLink MODULE ${_fmt}/tests/fmtlink_carriol.cpp)
set_target_properties(FmtLink PROPERTIES PREFIX "")
target_include_directories(FmtLink PRIVATE ${_fmt} ${PROJECT_SOURCE_DIR}/carriols/framework/include)
target_link_libraries(FmtLink PRIVATE VISA qvfixture_visa)

qv_add_test(visa_fmt_api SOURCES ${_fmt}/tests/fmt_api_test.cpp LIBS VISA)
target_include_directories(visa_fmt_api PRIVATE ${_fmt})
# The carriol finds the test's scripted device by name in the program.
set_target_properties(visa_fmt_api PROPERTIES ENABLE_EXPORTS ON)
target_compile_definitions(visa_fmt_api PRIVATE FMTLINK_SO="$<TARGET_FILE:FmtLink>")
add_dependencies(visa_fmt_api FmtLink)
