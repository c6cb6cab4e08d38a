// Opens URLs with the desktop's default handler: the program named by
// NORVEL_URL_OPENER, else xdg-open, started with the URL as its only
// argument (no shell in between).
#pragma once

#include <string_view>

#include "base/error.h"

namespace norvel::shell {

Error OpenWithSystem(std::string_view url);

}  // namespace norvel::shell
