# Where an installation puts the deliverables (the system looks there), and
# how each installed program, library and plug-in finds the libraries it
# needs: one rule for all.
#
# Run-path rule: every installed program, library and plug-in (qv_install)
# carries the run path QV_LIB_DIR, and every shared library the deliverables
# link (libVISA.so, libqvrpc.so, libsyscfgcore.so, libpaluser.so) or load by
# bare name through the dynamic loader (libsslbootstrap.so, libqvcurl.so) is
# installed there under its link name. So an installed file resolves its
# libraries from the installed layout alone, with no environment. The run
# path is an RPATH, not a RUNPATH: the loader applies a program's RPATH also
# where it cannot tell which object called dlopen (a sanitizer intercepts the
# call), and an installed file never prefers LD_LIBRARY_PATH to its layout. The build tree keeps CMake's run
# paths into the build.
set(QV_FRAMEWORK_DIR /Library/Frameworks/VISA.framework)
set(QV_CARRIOL_DIR ${QV_FRAMEWORK_DIR}/Frameworks)
set(QV_CARRIOL_DESCRIPTOR_DIR /Library/Preferences/QVvisa/Carriol)
set(QV_EXPERT_DIR "/Library/Application Support/Corvane/syscfgcore")
set(QV_LIB_DIR /Library/Corvane/lib)
set(QV_BIN_DIR /Library/Corvane/bin)
set(QV_PLUGIN_DIR /Library/Corvane/plugins)
set(QV_KEXT_DIR /Library/Extensions)

set(QV_INSTALL_EXEC_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# qv_install(<target>... DESTINATION <dir>)
# The one way a deliverable is installed: its file goes into <dir> with the
# run path above, and it is listed as installed, so what the install step
# copies is built first (testing/fixtures/install).
function(qv_install)
  cmake_parse_arguments(I "" "DESTINATION" "" ${ARGN})
  foreach(t IN LISTS I_UNPARSED_ARGUMENTS)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "${QV_LIB_DIR}")
    target_link_options(${t} PRIVATE "LINKER:--disable-new-dtags")
    install(TARGETS ${t} RUNTIME DESTINATION "${I_DESTINATION}" LIBRARY DESTINATION "${I_DESTINATION}"
      PERMISSIONS ${QV_INSTALL_EXEC_PERMISSIONS})
    set_property(GLOBAL APPEND PROPERTY QV_INSTALLED_TARGETS ${t})
  endforeach()
endfunction()
