# Sanitizers for this project's own targets only: GoogleTest, OpenSSL and the NATS client
# come prebuilt and stay as they are. polyrelay_sanitizers carries the flags and every
# target here links it through polyrelay_options (cmake/modules.cmake), so the flags reach
# each compile and each link without touching the global options. The presets asan and
# tsan (CMakePresets.json) set POLYRELAY_SANITIZE; scripts/sanitizers.sh runs them.
set(POLYRELAY_SANITIZE "" CACHE STRING
    "Sanitizers for every target of this project: address;undefined, or thread")
set_property(CACHE POLYRELAY_SANITIZE PROPERTY STRINGS "" "address;undefined" "thread")

add_library(polyrelay_sanitizers INTERFACE)

if(POLYRELAY_SANITIZE)
    foreach(sanitizer IN LISTS POLYRELAY_SANITIZE)
        if(NOT sanitizer MATCHES "^(address|undefined|leak|thread)$")
            message(FATAL_ERROR "POLYRELAY_SANITIZE: '${sanitizer}' is not one of address, "
                "undefined, leak, thread")
        endif()
    endforeach()
    # The compilers refuse the pair; saying so here names the setting to change.
    if("thread" IN_LIST POLYRELAY_SANITIZE AND "address" IN_LIST POLYRELAY_SANITIZE)
        message(FATAL_ERROR "POLYRELAY_SANITIZE: thread and address cannot be combined")
    endif()
    if(WIN32)
        message(FATAL_ERROR "POLYRELAY_SANITIZE: MinGW-w64 has no sanitizer runtimes")
    endif()
    list(JOIN POLYRELAY_SANITIZE "," _polyrelay_sanitizers)
    # Frame pointers keep the reports' stacks whole; a report that does not stop the run
    # would be lost among the test's own output.
    target_compile_options(polyrelay_sanitizers INTERFACE -fsanitize=${_polyrelay_sanitizers}
        -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(polyrelay_sanitizers INTERFACE -fsanitize=${_polyrelay_sanitizers})
    message(STATUS "Sanitizers: ${_polyrelay_sanitizers}")
endif()
