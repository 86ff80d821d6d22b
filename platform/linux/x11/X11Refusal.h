// Why an X display could not be opened, in words a presenter can act on.
//
// Xlib only says that XOpenDisplay failed (xcb writes the server's reason to standard error and
// drops it). After such a failure, reason() opens the display's socket itself, offers the same
// credentials Xlib would (the MIT-MAGIC-COOKIE-1 entry of the Xauthority file for that display)
// and reads the server's answer to the connection setup: a refusing server says why
// ("Authorization required, but no authorization protocol specified", "Invalid
// MIT-MAGIC-COOKIE-1 key"). Where nothing answers, the reason says so.
//
// Blocks for at most about two seconds per attempt (socket timeouts). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::X11Refusal {

// One line without a final full stop, for "Vantorel can't open the display <name>: <reason>.":
// - the server's own refusal text when it answered the setup with a failure;
// - "no X server is running there" when no socket accepts the connection;
// - "it is not a display name" when `displayName` does not read as "[host]:display[.screen]";
// - "the X server did not answer" when it accepted the connection but sent no answer in time;
// - otherwise the system's text for the connection error.
[[nodiscard]] std::string reason(std::string_view displayName);

}  // namespace vantorel::X11Refusal
