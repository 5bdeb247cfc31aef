// Text building blocks of log records (private to the logger library).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace rc::logger::internal {

// Appends text as a JSON string literal (with the quotes). Invalid UTF-8 becomes U+FFFD, so any
// bytes give valid JSON.
void AppendJSONString(std::string& out, std::string_view text);

// Appends text for a console record without quotes: control characters escaped as in
// AppendJSONString (\n, \r, \t, \u00XX), and also DEL and the C1 controls (\u007f, \u0080 to
// \u009f); invalid UTF-8 becomes \ufffd. Quotes and backslashes stay as they are. So no text can
// end a record early, start a forged one, split a column or reach the terminal as a control.
void AppendConsoleText(std::string& out, std::string_view text);

// Appends a time as RFC 3339 with up to nine fraction digits, trailing zeros dropped (no dot when
// the fraction is zero), and "Z" for a zero offset, else +hh:mm / -hh:mm.
void AppendRFC3339(std::string& out, const std::tm& local, long nanos, long utc_offset_seconds);

// Appends the current local time in the form of AppendRFC3339.
void AppendNow(std::string& out);

// "dir/file.cpp:42": the file with its immediate directory; "undefined" without a file.
void AppendShortCaller(std::string& out, std::string_view file, unsigned line);

}  // namespace rc::logger::internal
