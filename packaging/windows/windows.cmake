# The Windows installer (cpack -G NSIS in the build folder; makensis from Debian's nsis).
#
# Layout under Program Files\Karbex: bin\ with karbexconv.exe, dbprep.exe and karbex.exe,
# and etc\Corvix.Ini beside it, where the programs look (<program folder>\..\etc).
# Sections: the programs (always), and the converter's start at logon (a shortcut in the
# common Startup folder; on by default, can be left out on the components page).
#
# Corvix.Ini is the operator's: an install makes it from the sample only when there is
# none, and records its time stamp; the uninstaller deletes it only when that stamp is
# unchanged (the operator never edited it), else leaves it with its etc\ folder.

if(TARGET dbprep)
  install(TARGETS dbprep RUNTIME DESTINATION bin)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/Corvix.Ini.sample DESTINATION etc)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
# The start at logon is a shortcut that the installer makes when its section is chosen;
# the section carries this note on it, as a section without a file would not be offered.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/autostart.txt DESTINATION etc COMPONENT autostart)

set(CPACK_GENERATOR NSIS)
# The installed programs go without their debugging information (the build tree keeps it).
set(CPACK_STRIP_FILES ON)
# The values below are written as NSIS reads them.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME Karbex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Karbex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs numbered HTML documents into container data files")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Karbex")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Karbex")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The installer is built for the programs' own architecture (makensis's amd64 stubs for
# the 64-bit build), so that a system that runs the programs runs their installer too.
# CPack's template names no target: it is used with the target added after its header.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_SYSTEM_NAME win64)
  set(karbex_nsis_target amd64-unicode)
else()
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
  set(CPACK_SYSTEM_NAME win32)
  set(karbex_nsis_target x86-unicode)
endif()
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in karbex_nsis_template)
string(REPLACE "  RequestExecutionLevel admin\n" "  RequestExecutionLevel admin\n  Target ${karbex_nsis_target}\n"
       karbex_nsis_template "${karbex_nsis_template}")
if(NOT karbex_nsis_template MATCHES "Target ${karbex_nsis_target}")
  message(FATAL_ERROR "CPack's NSIS template has changed: no place found for the installer's target")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/nsis/NSIS.template.in "${karbex_nsis_template}")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_BINARY_DIR}/nsis)
set(CPACK_NSIS_PACKAGE_NAME "Karbex")
set(CPACK_NSIS_DISPLAY_NAME "Karbex")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/converter/win32/karbexconv.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/converter/win32/karbexconv.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\karbexconv.exe")
set(CPACK_NSIS_MENU_LINKS "bin/karbexconv.exe" "Karbex converter")
# An upgrade removes the old programs first; the operator's Corvix.Ini stays (see above).
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)

set(karbex_uninstall_key "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Karbex")
set(karbex_startup_link "$SMSTARTUP\\Karbex converter.lnk")
string(CONCAT CPACK_NSIS_EXTRA_INSTALL_COMMANDS
  "  IfFileExists '$INSTDIR\\etc\\Corvix.Ini' karbex_ini_kept\n"
  "    CopyFiles /SILENT '$INSTDIR\\etc\\Corvix.Ini.sample' '$INSTDIR\\etc\\Corvix.Ini'\n"
  "    GetFileTime '$INSTDIR\\etc\\Corvix.Ini' $0 $1\n"
  "    WriteRegStr SHCTX '${karbex_uninstall_key}' 'KarbexCorvixIniStamp' '$0 $1'\n"
  "  karbex_ini_kept:\n"
  "  SectionGetFlags \${autostart} $0\n"
  "  IntOp $0 $0 & \${SF_SELECTED}\n"
  "  StrCmp $0 \${SF_SELECTED} 0 karbex_no_autostart\n"
  "    CreateShortCut '${karbex_startup_link}' '$INSTDIR\\bin\\karbexconv.exe'\n"
  "  karbex_no_autostart:\n")
string(CONCAT CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
  "  Delete '${karbex_startup_link}'\n"
  "  ReadRegStr $0 SHCTX '${karbex_uninstall_key}' 'KarbexCorvixIniStamp'\n"
  "  StrCmp $0 '' karbex_ini_keep\n"
  "  GetFileTime '$INSTDIR\\etc\\Corvix.Ini' $1 $2\n"
  "  StrCmp $0 '$1 $2' 0 karbex_ini_keep\n"
  "    Delete '$INSTDIR\\etc\\Corvix.Ini'\n"
  "  karbex_ini_keep:\n")

# Everything installed without a component of its own is the programs.
set(CPACK_COMPONENTS_ALL Unspecified autostart)
include(CPack)
cpack_add_component(Unspecified DISPLAY_NAME "Karbex programs" REQUIRED
                    DESCRIPTION "karbexconv.exe (the converter), karbex.exe, dbprep.exe and Corvix.Ini")
cpack_add_component(autostart DISPLAY_NAME "Start the converter at logon"
                    DESCRIPTION "A shortcut to karbexconv.exe in the common Startup folder")
