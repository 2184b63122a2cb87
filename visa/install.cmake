# Installation of the VISA library as the system looks for it: a framework
# whose Versions/Current/VISA is the library, with the usual links, the
# status-description file, and a default visaconf.ini that never replaces
# one already there.
set(_fw "${QV_FRAMEWORK_DIR}")
install(FILES $<TARGET_FILE:VISA> DESTINATION ${_fw}/Versions/A RENAME VISA
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/errors/VISA-Status.xml
  DESTINATION "/Library/Application Support/Corvane/Errors/English")
install(CODE "
  set(fw \"\$ENV{DESTDIR}${_fw}\")
  file(REMOVE \"\${fw}/Versions/Current\" \"\${fw}/VISA\")
  file(CREATE_LINK A \"\${fw}/Versions/Current\" SYMBOLIC)
  file(CREATE_LINK Versions/Current/VISA \"\${fw}/VISA\" SYMBOLIC)
  file(MAKE_DIRECTORY \"\${fw}/Frameworks\")
  set(conf \"\$ENV{DESTDIR}/Library/Preferences/QVvisa/visaconf.ini\")
  if(NOT EXISTS \"\${conf}\")
    file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/visaconf.ini\" DESTINATION /Library/Preferences/QVvisa)
  endif()
")
set_property(GLOBAL APPEND PROPERTY QV_INSTALLED_TARGETS VISA)
