// The program's log: subsystem "com.kelvaro.vantorel", one category per area, four levels.
//
// Log formats are the system's own printf-style strings ("config at %{public}s: %{public}s").
// The logger renders "%{public}s", "%{public}@", "%{public}f", "%s", "%d", "%ld", "%lld", "%hu",
// "%.1f" and the other usual conversions from the arguments given. Lines go to every installed
// sink; debug lines reach the ordinary sinks only when verbose logging is on.
// Thread-safe: log from any thread. Sinks are called outside the logger's lock, from a copy of the
// sink list, so a sink removed while a line is being written may still receive that line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/support/Mutex.h"

namespace vantorel {

inline constexpr const char* kSubsystem = "com.kelvaro.vantorel";

enum class LogLevel { debug, info, notice, error };  // notice is the platform's "default" level

// `text` with every control character (C0 and DEL) written out: "\\n", "\\r", "\\t", else
// "\\xNN". Every log line passes through it, so text from outside cannot forge a line.
[[nodiscard]] std::string escapeControlCharacters(std::string text);

// The level's name as the stderr sink writes it: "debug", "info", "default", "error".
const char* logLevelName(LogLevel level);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread; must not block for long and must not log.
  virtual void write(const LogRecord& record) = 0;
  // Sinks that return true receive debug lines even when verbose logging is off (test sinks).
  virtual bool receivesAllLevels() const { return false; }
};

// One argument of a log format: text, a signed or unsigned integer, or a floating-point value.
using LogArg = std::variant<std::string, long long, unsigned long long, double>;

template <typename T>
LogArg toLogArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<long long>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<unsigned long long>(value);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<long long>(value);
  } else {
    return std::string(std::string_view(value));
  }
}

// Renders `format` with `args` in order. Missing arguments render as empty text, extra ones are
// ignored, and a conversion whose argument has another type converts it (a number for "%s" is
// written in decimal, text for "%d" is written as is). "%%" is a literal percent sign.
std::string renderLogFormat(std::string_view format, std::span<const LogArg> args);

class Logger {
 public:
  explicit Logger(std::string category, std::string subsystem = kSubsystem)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& category() const { return category_; }

  template <typename... Args>
  void debug(std::string_view format, const Args&... args) const {
    if (!wantsDebug()) return;
    log(LogLevel::debug, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) const {
    log(LogLevel::info, format, args...);
  }
  // The platform's "default" level.
  template <typename... Args>
  void notice(std::string_view format, const Args&... args) const {
    log(LogLevel::notice, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) const {
    log(LogLevel::error, format, args...);
  }

  template <typename... Args>
  void log(LogLevel level, std::string_view format, const Args&... args) const {
    const LogArg rendered[] = {toLogArg(args)..., LogArg(std::string())};
    write(level, renderLogFormat(format, std::span<const LogArg>(rendered, sizeof...(Args))));
  }

  // Process-wide settings. By default one stderr sink is installed and verbose logging is off.
  static void setVerbose(bool verbose);
  static void addSink(std::shared_ptr<LogSink> sink);
  static void removeSink(const std::shared_ptr<LogSink>& sink);
  // Replaces every sink (the application installs the journal sink this way).
  static void setSinks(std::vector<std::shared_ptr<LogSink>> sinks);

 private:
  static bool wantsDebug();
  void write(LogLevel level, std::string message) const;

  // Constant after construction.
  const std::string subsystem_;
  const std::string category_;
};

// Writes "vantorel[category] level: message" lines to standard error.
class StderrLogSink : public LogSink {
 public:
  void write(const LogRecord& record) override;

 private:
  Mutex lock_;  // keeps lines whole when threads log at once
};

// Keeps every line in memory, debug lines included; for tests.
class MemoryLogSink : public LogSink {
 public:
  void write(const LogRecord& record) override;
  bool receivesAllLevels() const override { return true; }

  std::vector<LogRecord> records() const;
  // True when a line with exactly this category, level and message was written.
  bool contains(std::string_view category, LogLevel level, std::string_view message) const;
  // Messages of one category, in the order written.
  std::vector<std::string> messages(std::string_view category) const;
  void clear();

 private:
  mutable Mutex lock_;
  std::vector<LogRecord> records_ VANTOREL_GUARDED_BY(lock_);
};

}  // namespace vantorel
