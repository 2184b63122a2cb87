# Tests of exceptions, strings, conversions, numbers, buffers, GUIDs and time.
qv_add_test(foundation_exceptions SOURCES tests/exception_test.cpp LIBS qvdsc)
qv_add_test(foundation_strings SOURCES tests/string_test.cpp LIBS qvdsc)
qv_add_test(foundation_conversions SOURCES tests/conversion_test.cpp LIBS qvdsc)
qv_add_test(foundation_compare_numbers SOURCES tests/compare_number_test.cpp LIBS qvdsc)
qv_add_test(foundation_buffers SOURCES tests/buffer_test.cpp LIBS qvdsc)
qv_add_test(foundation_guid_time SOURCES tests/guid_time_test.cpp LIBS qvdsc)
