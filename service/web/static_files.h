#pragma once
// Static files below one folder. The request path is cleaned and must stay
// inside the folder, also after symbolic links are followed; directories are
// never listed. Whatever cannot be served goes to not_found.

#include <string>

#include "service/web/context.h"

namespace nb::service::web {

// Serves the file named by the path parameter param (the rest of the path,
// beginning with "/") below root, with its type, length and modification
// time, single byte ranges and If-Modified-Since. A directory answers its
// "index.html" (redirecting "dir" to "dir/" first) and nothing else.
Handler StaticFileHandler(std::string root, std::string param, Handler not_found);

// The content type of a file name by its extension.
std::string ContentTypeOf(std::string_view name);

}  // namespace nb::service::web
