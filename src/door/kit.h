// The door kit's name and version, as its messages give them.
#pragma once

inline constexpr const char* kKitName = "ZEPHOR";
inline constexpr const char* kKitVersion = "2.67";
