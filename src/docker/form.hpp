#pragma once
// Reading one field of a form body, form-encoded or multipart (RFC 7578). Parts that carry a
// file name are files, not fields.
#include <string>
#include <string_view>

namespace docker {

// The first value of the field, "" when absent or when the body cannot be read as a form of
// the given content type.
std::string FormValue(std::string_view contentType, std::string_view body, std::string_view name);

}  // namespace docker
