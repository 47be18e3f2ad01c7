# Cross-compiles for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64).
#
# The posix thread model of the compiler is used, so that std::thread and std::mutex are
# there; -static links libstdc++, libgcc and winpthreads in, so polyrelay.exe needs no DLL
# beyond the system's. OpenSSL and GoogleTest for Windows are looked for in the cache that
# scripts/build-openssl-mingw.sh and scripts/windows-tests.sh fill
# (POLYRELAY_CACHE, default /var/cache/polyrelay).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${MINGW_TRIPLE}-gcc-posix ${MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${MINGW_TRIPLE}-g++-posix ${MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MINGW_TRIPLE}-windres)

if(DEFINED ENV{POLYRELAY_CACHE})
    set(_polyrelay_cache $ENV{POLYRELAY_CACHE})
else()
    set(_polyrelay_cache /var/cache/polyrelay)
endif()
# The newest complete build of each library in the cache.
file(GLOB _openssl_prefixes ${_polyrelay_cache}/openssl-mingw64-*/.complete)
file(GLOB _gtest_prefixes ${_polyrelay_cache}/googletest-mingw64-*/.complete)
set(_polyrelay_roots /usr/${MINGW_TRIPLE})
foreach(_list _openssl_prefixes _gtest_prefixes)
    if(${_list})
        list(SORT ${_list} COMPARE NATURAL ORDER DESCENDING)
        list(GET ${_list} 0 _marker)
        get_filename_component(_prefix ${_marker} DIRECTORY)
        list(APPEND _polyrelay_roots ${_prefix})
    endif()
endforeach()
if(_openssl_prefixes AND NOT OPENSSL_ROOT_DIR)
    list(GET _openssl_prefixes 0 _marker)
    get_filename_component(OPENSSL_ROOT_DIR ${_marker} DIRECTORY)
endif()

set(CMAKE_FIND_ROOT_PATH ${_polyrelay_roots})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables cannot run on the build machine: GoogleTest lists its cases when ctest
# runs, through Wine, instead of right after each link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
find_program(_wine NAMES wine wine64)
if(_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine})
endif()
