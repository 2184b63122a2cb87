# Tests of the library's attribute, status-description and I/O entries
# (visa/io). Included by visa/CMakeLists.txt.

set(_io ${CMAKE_CURRENT_LIST_DIR})

# Pure units, built from their sources.
qv_add_test(visa_io_attr_expr SOURCES ${_io}/tests/attr_expr_test.cpp ${_io}/attr_expr.cpp)
qv_add_test(visa_io_status_text SOURCES ${_io}/tests/status_text_test.cpp ${_io}/status_text.cpp)
qv_add_test(visa_io_file_name SOURCES ${_io}/tests/file_name_test.cpp ${_io}/file_name.cpp)

# The I/O test carriol, loaded by libVISA from its descriptor file.
add_library(IoTestLink MODULE ${_io}/tests/iotest_carriol.cpp)
target_link_libraries(IoTestLink PRIVATE VISA)
target_include_directories(IoTestLink PRIVATE ${_io}/../include)
set_target_properties(IoTestLink PROPERTIES PREFIX "")

foreach(_t attributes register_io misc_io status_desc find_attr traced)
  qv_add_test(visa_io_${_t} SOURCES ${_io}/tests/${_t}_test.cpp LIBS VISA ${CMAKE_DL_LIBS})
  target_include_directories(visa_io_${_t} PRIVATE ${_io}/../include ${_io}/tests)
  target_compile_definitions(visa_io_${_t} PRIVATE
    IOTEST_CARRIOL_PATH="$<TARGET_FILE:IoTestLink>"
    SHIPPED_ERRORS_FILE="${_io}/errors/VISA-Status.xml"
    PUBLIC_VISA_HEADER="${_io}/../include/visa.h")
  add_dependencies(visa_io_${_t} IoTestLink)
endforeach()
# The traced test stands in for the call-trace logger, which libVISA binds
# weakly: its logger functions must be exported.
set_target_properties(visa_io_traced PROPERTIES ENABLE_EXPORTS ON)
