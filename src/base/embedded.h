// Files carried inside the executable, looked up by their file name.
#pragma once

#include <span>
#include <string_view>

namespace vexa {

// Empty when no file of that name was embedded.
std::span<const unsigned char> embedded_file(std::string_view name);

}  // namespace vexa
