# Writes OUTPUT, a C++ source that holds the demo page's files as byte arrays, so the page
# is served from the binary wherever it goes. Run as: cmake -DSOURCE_DIR=web -DOUTPUT=f.cpp -P
# embed.cmake. Each file becomes one web_asset entry (path, content type, bytes).
set(files index.html app.js style.css)
# Media types without their parameter: a ";" inside a CMake string splits it as a list.
set(types text/html text/javascript text/css)
set(text "// Generated from web/ by cmake/embed.cmake at build time; do not edit.\n#include \"http/page.h\"\n\nnamespace\n{\n")
set(entries "")
set(i 0)
foreach(name ${files})
    list(GET types ${i} type)
    file(READ ${SOURCE_DIR}/${name} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND text "const uint8_t asset_${i}[] = {\n${bytes}0};\n")
    string(APPEND entries "    {\"/${name}\", \"${type}; charset=utf-8\", asset_${i}, ${size}},\n")
    math(EXPR i "${i} + 1")
endforeach()
string(APPEND text "} // namespace\n\nconst web_asset WEB_ASSETS[] = {\n${entries}};\nconst uint32_t WEB_ASSET_COUNT = ${i};\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
