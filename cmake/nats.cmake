# The NATS C client (nats.c) for the bridge, as the imported target polyrelay_nats.
#
# nats.c installs two descriptions of itself: a pkg-config file (libnats.pc) and a CMake
# package (cnats, targets cnats::nats and cnats::nats_static). Debian's libnats-dev ships
# the CMake package without libnats_static.a, which that package names, and its own check
# for the missing file ends the configure with an error no caller can catch. So the
# pkg-config file is asked first, and the CMake package serves where there is no
# pkg-config file (nats.c built and installed from source, MSYS2).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(libnats QUIET IMPORTED_TARGET libnats)
endif()
if(TARGET PkgConfig::libnats)
    add_library(polyrelay_nats ALIAS PkgConfig::libnats)
    message(STATUS "NATS client: libnats ${libnats_VERSION} (pkg-config)")
else()
    find_package(cnats CONFIG REQUIRED)
    add_library(polyrelay_nats ALIAS cnats::nats)
    message(STATUS "NATS client: cnats ${cnats_VERSION} (${cnats_DIR})")
endif()
