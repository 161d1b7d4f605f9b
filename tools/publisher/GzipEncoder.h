#pragma once

#include <string>
#include <string_view>

#include "LzmaEncoder.h"

namespace publisher {

// Compresses `data` into one gzip member (RFC 1952), at the highest level: a web server
// sends it as it is, with Content-Encoding gzip, to every client that accepts gzip (nginx's
// gzip_static, a CDN's stored encoding). The header carries no name and no time, so the same
// input always gives the same file.
bool gzipCompress(std::string_view data, const Writer& write, std::string& error);

} // namespace publisher
