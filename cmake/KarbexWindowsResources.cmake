# Version information and a manifest for a Windows program: what Explorer's Details tab,
# installers and support staff read, and what the system needs to know of the program
# (run as the invoker, common controls 6, long paths, the systems it was made for; the
# window's programs also declare per-monitor DPI awareness).
#
#   karbex_windows_resources(<target> DESCRIPTION <text> [WINDOW])
function(karbex_windows_resources target)
  cmake_parse_arguments(arg "WINDOW" "DESCRIPTION" "" ${ARGN})
  set(karbex_res_name ${target})
  set(karbex_res_file ${target}.exe)
  set(karbex_res_description "${arg_DESCRIPTION}")
  set(karbex_res_copyright "Copyright (c) 2026 Karbex developers, MIT License")
  set(karbex_res_version4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(karbex_res_version_commas "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(karbex_res_dpi "")
  if(arg_WINDOW)
    set(karbex_res_dpi "
      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>
      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(karbex_res_manifest ${dir}/${target}.exe.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${karbex_res_manifest} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}_version.rc)
  set_property(SOURCE ${dir}/${target}_version.rc APPEND PROPERTY OBJECT_DEPENDS ${karbex_res_manifest})
endfunction()
