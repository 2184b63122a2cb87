qv_add_test(syscfg_locator SOURCES ${CMAKE_CURRENT_LIST_DIR}/locator_test.cpp LIBS qvsloc
            DEFINES QV_LOCATOR_PY="${PROJECT_SOURCE_DIR}/testing/fakes/remote-system/locator.py")
