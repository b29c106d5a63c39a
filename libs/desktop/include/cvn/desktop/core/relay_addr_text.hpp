#pragma once
// The relay address a relay.addr file holds: its first line that is neither
// blank nor a comment ("#" first once trimmed), trimmed of Unicode white
// space; a carriage return before a line feed belongs to the line break.
// Nothing when the text is not UTF-8 or has no such line. The address is not
// parsed here. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace cvn::desktop {

std::optional<std::string> relay_addr_from_text(std::string_view text);

}  // namespace cvn::desktop
