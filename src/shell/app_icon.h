// The program's icon, an .ico file with six sizes carried in the executable.
#pragma once

#include <cstdint>
#include <span>

namespace systray {

std::span<const std::uint8_t> AppIcon();

}  // namespace systray
