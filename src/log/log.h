#pragma once
// The application log: "logs.log" in the working directory and standard output,
// one line per record, safe to call from any thread.
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// Opens "logs.log" in `directory` (append, created 0666). Records written before
// this call go to standard output only.
void open(const std::string& directory = ".");

// Writes one record when `level` is at or above the threshold (info).
void write(Level level, std::string_view msg);

inline void error(std::string_view msg) { write(Level::error, msg); }
inline void debug(std::string_view msg) { write(Level::debug, msg); }

// Plain console lines (not records): written whole, under the same lock as the
// records, so lines from different threads never interleave.
void console(std::string_view line);       // standard output, line end added
void consoleError(std::string_view line);  // standard error, line end added
void consoleText(std::string_view text);   // standard output as given (a line redrawn with "\r")

// One record line without its line end, exposed for tests.
std::string formatRecord(std::string_view time, Level level, std::string_view msg);
// Renders a value bare or quoted by the record rules.
std::string formatValue(std::string_view value);
std::string_view levelName(Level level);

}  // namespace kelvo::log
