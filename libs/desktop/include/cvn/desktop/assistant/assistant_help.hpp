#pragma once
// The built-in help of the setup assistant: a fixed table of short
// explanations of the status labels the program shows, chosen by the words
// of the user's message. It answers whenever the model-backed assistant
// cannot (nothing hosted, switched off, unusable settings).

#include <span>
#include <string_view>
#include <vector>

namespace cvn::desktop::assistant {

struct static_help_entry {
  std::string_view label;
  std::string_view text;
};

// The 47 entries, in table order: verified chat's off reasons, the resource
// governor's verdicts and refusals, the verified-chat engage ladder, the
// family probe's verdicts and connection refusals, the three fit tiers and
// the assistant's own twelve gap labels.
std::span<const static_help_entry> static_help_table() noexcept;

// The entries whose label equals a word of the text, in table order, each
// once. The text is lower-cased first (full Unicode mapping); a word is a
// maximal run of a-z, 0-9 and "_", so a label never matches inside a longer
// word and a hyphen or a dot separates.
std::vector<static_help_entry> matching_help_entries(std::string_view text);

}  // namespace cvn::desktop::assistant
