# Fixtures the suites share.
# ostrel_testsupport: Qt only (environment, Qt message capture, a spy for signals from other
# threads), usable by the sync tests.
# ostrel_testsupport_core: the temporary home and the window on the log.
# ostrel_testsupport_pty: the pseudo-terminal rig (a header) for the driver suites.
set(_sup ${CMAKE_CURRENT_LIST_DIR})
add_library(ostrel_testsupport STATIC
  ${_sup}/env.h ${_sup}/env.cpp ${_sup}/messagecapture.h ${_sup}/messagecapture.cpp
  ${_sup}/threadspy.h)
target_include_directories(ostrel_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ostrel_testsupport PUBLIC ostrel_settings Qt5::Core)

add_library(ostrel_testsupport_core STATIC
  ${_sup}/testhome.h ${_sup}/testhome.cpp ${_sup}/logtail.h ${_sup}/logtail.cpp)
target_link_libraries(ostrel_testsupport_core PUBLIC ostrel_testsupport ostrel_core)

add_library(ostrel_testsupport_pty INTERFACE)
target_sources(ostrel_testsupport_pty INTERFACE ${_sup}/ptyrig.h)
target_link_libraries(ostrel_testsupport_pty INTERFACE ostrel_testsupport_core ostrel_hardcore)

# ostrel_testsupport_web: the web shell in an offscreen QtWebKit page with recording devices.
add_library(ostrel_testsupport_web STATIC ${_sup}/webfixture.h ${_sup}/webfixture.cpp)
target_link_libraries(ostrel_testsupport_web PUBLIC ostrel_testsupport_core ostrel_web ostrel_hub ostrel_printers Qt5::Test
  ostrel_hardcore ostrel_sync Qt5::WebKitWidgets)
