# Cross-compiles for Windows (i686) with Debian's mingw-w64, posix thread flavour
# (std::thread, std::mutex over winpthreads). Every program is linked with static
# libgcc, libstdc++ and winpthread, so that each .exe runs alone with no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KARBEX_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${KARBEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KARBEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KARBEX_MINGW_TRIPLE}-windres)
set(CMAKE_STRIP ${KARBEX_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_AR ${KARBEX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KARBEX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Look for headers and libraries in the target's tree (and in what the build cross-builds
# itself), never in the build machine's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${KARBEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
