# The build's targets follow the folders: one static library per subsystem folder, and a
# folder's headers can be included only by the targets that link its library.
#
#   polyrelay_options            warnings, the version and the sanitizers; linked by every
#                                target of this project
#   polyrelay_include_root(...)  gives a target the include root of one folder
#   polyrelay_module(...)        one folder's library, polyrelay::<folder>
#
# Sources still write "relay/engine.h". That name resolves through an include root of the
# folder's own under the build tree, build/include/relay/, which holds nothing but a
# symbolic link relay -> <source>/relay. Only targets that link polyrelay::relay have that
# root on their include path, so an include the dependencies do not declare fails to
# compile instead of passing unnoticed, as it would with the source root on every path.

# The project's own flags, as a target: PRIVATE in each of ours, so they never reach a
# program that might link our libraries from outside.
add_library(polyrelay_options INTERFACE)
target_compile_options(polyrelay_options INTERFACE -Wall -Wextra
    $<$<BOOL:${POLYRELAY_WERROR}>:-Werror>)
target_compile_definitions(polyrelay_options INTERFACE POLYRELAY_VERSION="${PROJECT_VERSION}")
target_link_libraries(polyrelay_options INTERFACE polyrelay_sanitizers)

# polyrelay_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>)
#
# Adds build/include/<folder>/ (holding only the link <folder> -> <source>/<folder>) to the
# target's include path. Where the file system refuses symbolic links (Windows without the
# privilege), the source root is used instead: the build works, and the folder graph is
# left for the builds that can have the links to check.
function(polyrelay_include_root target scope folder)
    set(root ${PROJECT_BINARY_DIR}/include/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} RESULT failed SYMBOLIC)
    if(failed)
        set_property(GLOBAL PROPERTY POLYRELAY_INCLUDE_ROOTS_UNCHECKED TRUE)
        set(root ${PROJECT_SOURCE_DIR})
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# polyrelay_module(<folder>
#     SOURCES <file>...        the folder's sources, relative to it
#     [PUBLIC <target>...]     what the folder's headers include: users of this module get
#                              those include roots too
#     [PRIVATE <target>...])   what only its sources include
#
# Creates the static library polyrelay_<folder>, known as polyrelay::<folder>. Dependencies
# are named by target (polyrelay::console, OpenSSL::SSL): a name with :: that is not a
# target is an error at generation time, not a library silently looked for on disk.
function(polyrelay_module folder)
    cmake_parse_arguments(PARSE_ARGV 1 M "" "" "SOURCES;PUBLIC;PRIVATE")
    if(M_UNPARSED_ARGUMENTS OR NOT M_SOURCES)
        message(FATAL_ERROR "polyrelay_module(${folder}): SOURCES, PUBLIC and PRIVATE only, "
            "with at least one source")
    endif()
    set(target polyrelay_${folder})
    add_library(${target} STATIC ${M_SOURCES})
    add_library(polyrelay::${folder} ALIAS ${target})
    polyrelay_include_root(${target} PUBLIC ${folder})
    target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE} polyrelay_options)
endfunction()
