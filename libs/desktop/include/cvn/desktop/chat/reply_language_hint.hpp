#pragma once
// The reply-language hint: when the user's latest message looks like
// English, the copy of the conversation sent to a model asks for an English
// answer. The stored transcript never carries the hint.
//
// A message looks like English when at least 90 % of its alphanumeric
// characters are ASCII (letters and digits; beyond ASCII, every character
// with the Unicode property Alphabetic or Numeric counts) and its Unicode
// lower-case form (final sigma included) contains one of a few common
// English words or word parts, searched as plain substrings.
//
// Pure; any thread.

#include <array>
#include <string_view>
#include <vector>

#include "cvn/desktop/core/chat_turn.hpp"

namespace cvn::desktop {

// Appended to the last message's content; it starts with a line feed.
inline constexpr std::string_view reply_language_hint_text = "\n(Respond in the language of this message: English.)";

// Sought in this order; four of them end with a blank so that they match
// the word, not a longer one ("is " also matches the end of "this ").
inline constexpr std::array<std::string_view, 10> english_markers = {
    "the ", "what", "how", "why", "is ", "are ", "you", "please", "can ", "tell"};

// A copy of `messages`; the last one's content carries the hint when it is
// the user's, not empty, and looks like English.
std::vector<chat_turn> reply_language_hint(const std::vector<chat_turn>& messages);

}  // namespace cvn::desktop
