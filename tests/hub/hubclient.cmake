if(TARGET ostrel_hub AND TARGET ostrel_hubserver)
  ostrel_test(tst_hubclient
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubclient.cpp ${CMAKE_CURRENT_LIST_DIR}/hubtestfixture.h
    LIBS ostrel_hub ostrel_hubserver ostrel_printers Qt5::Network
    LABELS tls
    TIMEOUT 240)
endif()
