# What a Windows cross-build needs that Debian packages for Linux only: libsodium
# (cross-built once into the build tree), GoogleTest (from /usr/src/googletest) and the
# header-only CLI11 (Debian's headers, seen through a folder of their own so that the
# cross-compiler never sees the build machine's /usr/include).
set(KARBEX_DEPS_DIR ${CMAKE_BINARY_DIR}/deps)

# libsodium: built at configure time, once; a later configure finds the stamp and skips it.
set(sodium_prefix ${KARBEX_DEPS_DIR}/libsodium-${KARBEX_MINGW_TRIPLE})
if(NOT EXISTS ${sodium_prefix}/.built)
  message(STATUS "Cross-building libsodium for ${KARBEX_MINGW_TRIPLE} (a few minutes, once per build tree)")
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cross-build-libsodium.sh
                          ${KARBEX_MINGW_TRIPLE} ${KARBEX_DEPS_DIR}/libsodium-src-${KARBEX_MINGW_TRIPLE}
                          ${sodium_prefix}
                  RESULT_VARIABLE sodium_result)
  if(NOT sodium_result EQUAL 0)
    message(FATAL_ERROR "libsodium cross-build failed (logs in ${KARBEX_DEPS_DIR}/libsodium-src-${KARBEX_MINGW_TRIPLE})")
  endif()
endif()
add_library(karbex_sodium INTERFACE IMPORTED GLOBAL)
target_include_directories(karbex_sodium INTERFACE ${sodium_prefix}/include)
target_link_libraries(karbex_sodium INTERFACE ${sodium_prefix}/lib/libsodium.a)
# The header marks its functions as DLL imports unless told the library is static.
target_compile_definitions(karbex_sodium INTERFACE SODIUM_STATIC)

# CLI11: a config file of our own in the build tree answers find_package(CLI11 CONFIG).
set(cli11_dir ${KARBEX_DEPS_DIR}/cli11)
file(MAKE_DIRECTORY ${cli11_dir}/include)
if(NOT EXISTS ${cli11_dir}/include/CLI)
  file(CREATE_LINK /usr/include/CLI ${cli11_dir}/include/CLI SYMBOLIC)
endif()
file(WRITE ${cli11_dir}/CLI11Config.cmake
     "if(NOT TARGET CLI11::CLI11)\n"
     "  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)\n"
     "  target_include_directories(CLI11::CLI11 INTERFACE ${cli11_dir}/include)\n"
     "endif()\n")
set(CLI11_DIR ${cli11_dir} CACHE PATH "CLI11's config for the cross-build" FORCE)

# GoogleTest from Debian's sources, built with the cross-compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${KARBEX_DEPS_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
