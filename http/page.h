// http/page.h - the demo page's files, embedded in the binary at build time from web/.
#pragma once

#include <cstdint>

struct web_asset {
    const char *path;         // "/index.html"
    const char *content_type; // with its charset
    const uint8_t *data;
    uint64_t size; // bytes
};

extern const web_asset WEB_ASSETS[];
extern const uint32_t WEB_ASSET_COUNT;
