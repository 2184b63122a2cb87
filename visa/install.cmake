# Installation of the VISA library as the system looks for it: the library
# under its link name in the installed library folder, where everything that
# links it finds it (cmake/QvInstall.cmake), and a framework whose
# Versions/Current/VISA is that library, with the usual links; the
# status-description file, and a default visaconf.ini that never replaces
# one already there.
set(_fw "${QV_FRAMEWORK_DIR}")
qv_install(VISA DESTINATION ${QV_LIB_DIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/errors/VISA-Status.xml
  DESTINATION "/Library/Application Support/Corvane/Errors/English")
install(CODE "
  set(fw \"\$ENV{DESTDIR}${_fw}\")
  file(MAKE_DIRECTORY \"\${fw}/Versions/A\" \"\${fw}/Frameworks\")
  file(REMOVE \"\${fw}/Versions/A/VISA\" \"\${fw}/Versions/Current\" \"\${fw}/VISA\")
  file(CREATE_LINK ${QV_LIB_DIR}/libVISA.so \"\${fw}/Versions/A/VISA\" SYMBOLIC)
  file(CREATE_LINK A \"\${fw}/Versions/Current\" SYMBOLIC)
  file(CREATE_LINK Versions/Current/VISA \"\${fw}/VISA\" SYMBOLIC)
  set(conf \"\$ENV{DESTDIR}/Library/Preferences/QVvisa/visaconf.ini\")
  if(NOT EXISTS \"\${conf}\")
    file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/visaconf.ini\" DESTINATION /Library/Preferences/QVvisa)
  endif()
")
