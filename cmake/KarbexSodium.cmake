# The target karbex_sodium: libsodium as the build's target has it. A Windows cross-build
# has made it already (cmake/KarbexWindowsDeps.cmake); elsewhere it is Debian's package.
if(NOT TARGET karbex_sodium)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  add_library(karbex_sodium INTERFACE IMPORTED GLOBAL)
  target_link_libraries(karbex_sodium INTERFACE PkgConfig::SODIUM)
endif()
