#pragma once
// Text from outside the plug-in (adapter replies, file contents, exception texts) as it may enter the
// HTML log: '<', '>' and '&' escaped, control and non-ASCII bytes shown as '.', cut to a bounded length
// ("..." marks a cut). The result is data for a "%s", never a format.
#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t kLogTextMax = 256;

std::string logText(std::string_view text, std::size_t maxLength = kLogTextMax);

// A log entry as plain text, the way back from the HTML log: tags dropped, the escapes of logText
// undone. What is left may hold any byte the entry held.
std::string plainLogText(std::string_view html);
