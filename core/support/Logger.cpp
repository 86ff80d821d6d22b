/*
 * Renders printf-like log formats and delivers the finished lines to a process-wide set of sinks.
 * The sinks and the debug switches live in one registry: its lock guards the list, while the two
 * switches are atomics that wantsDebug() reads without it. write() escapes the message, copies the
 * sink list and calls each sink outside the registry lock. Arguments arrive as variants, so
 * rendering converts each one to the type its conversion expects.
 */
#include "core/support/Logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <iostream>

namespace vantorel {

namespace {

struct SinkRegistry {
  Mutex lock;
  std::vector<std::shared_ptr<LogSink>> sinks VANTOREL_GUARDED_BY(lock){
      std::make_shared<StderrLogSink>()};
  // Read on every debug call without the lock; written rarely.
  std::atomic<bool> verbose{false};
  // Whether any installed sink wants debug lines regardless of `verbose`.
  std::atomic<bool> anySinkWantsAll{false};
};

SinkRegistry& registry() {
  static SinkRegistry* instance = new SinkRegistry();  // outlives static destructors
  return *instance;
}

// Must follow every change to the sink list, under the same lock, or wantsDebug() answers for the
// old list. An empty list gives false.
void refreshWantsAll(SinkRegistry& reg) VANTOREL_REQUIRES(reg.lock) {
  reg.anySinkWantsAll = std::any_of(reg.sinks.begin(), reg.sinks.end(),
                                    [](const auto& sink) { return sink->receivesAllLevels(); });
}

std::string argAsText(const LogArg& arg) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        // Decided at compile time because std::to_string has no overload for a string.
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else {
          return std::to_string(value);
        }
      },
      arg);
}

// Passes snprintf a value of exactly the type the conversion names, since a mismatch there is
// undefined behaviour. The buffer limits a result to 127 characters; longer output is cut.
std::string formatNumber(const std::string& printfPrefix, char conversion, const LogArg& arg) {
  char buffer[128];
  const bool floating = std::string_view("fFeEgGaA").find(conversion) != std::string_view::npos;
  if (floating) {
    double value = 0;
    if (auto* d = std::get_if<double>(&arg))
      value = *d;
    else if (auto* i = std::get_if<long long>(&arg))
      value = static_cast<double>(*i);
    else if (auto* u = std::get_if<unsigned long long>(&arg))
      value = static_cast<double>(*u);
    else
      return std::get<std::string>(arg);
    std::snprintf(buffer, sizeof buffer, (printfPrefix + conversion).c_str(), value);
    return buffer;
  }
  const bool isUnsigned = std::string_view("uxXo").find(conversion) != std::string_view::npos;
  // Text given to an integer conversion is returned unchanged, without width or precision. In the
  // d and u branches below, the last else can therefore only meet a double.
  if (auto* text = std::get_if<std::string>(&arg)) return *text;
  if (conversion == 'c') {
    long long value = std::holds_alternative<long long>(arg)
                          ? std::get<long long>(arg)
                          : static_cast<long long>(std::get<unsigned long long>(arg));
    return std::string(1, static_cast<char>(value));
  }
  if (isUnsigned) {
    unsigned long long value = 0;
    if (auto* u = std::get_if<unsigned long long>(&arg))
      value = *u;
    else if (auto* i = std::get_if<long long>(&arg))
      value = static_cast<unsigned long long>(*i);
    else
      value = static_cast<unsigned long long>(std::get<double>(arg));
    // The parser dropped any length modifier, so "ll" is added here to match the 64-bit value:
    // "%04" with x becomes "%04llx". A signed -1 prints as sixteen f digits.
    std::snprintf(buffer, sizeof buffer, (printfPrefix + "ll" + conversion).c_str(), value);
  } else {
    long long value = 0;
    if (auto* i = std::get_if<long long>(&arg))
      value = *i;
    else if (auto* u = std::get_if<unsigned long long>(&arg))
      value = static_cast<long long>(*u);
    else
      value = static_cast<long long>(std::get<double>(arg));
    std::snprintf(buffer, sizeof buffer, (printfPrefix + "lld").c_str(), value);
  }
  return buffer;
}

}  // namespace

// A notice is named "default", as is a value outside the enumeration.
const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "default";
    case LogLevel::error:
      return "error";
  }
  return "default";
}

// Copies plain text and handles one conversion per '%', rebuilding its flags, width and precision
// as a prefix. For "%{public}5.2f" with 3.14159 the annotation is skipped, the prefix is "%5.2",
// and the result is " 3.14".
std::string renderLogFormat(std::string_view format, std::span<const LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  // Hands out the arguments in order and gives null once they run out; a known conversion without
  // an argument then adds nothing.
  auto take = [&]() -> const LogArg* { return next < args.size() ? &args[next++] : nullptr; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    // Privacy annotation: "{public}", "{private}".
    if (j < format.size() && format[j] == '{') {
      const auto close = format.find('}', j);
      // An annotation that is never closed ends the parsing: the rest of the format is copied as
      // written.
      if (close == std::string_view::npos) {
        out.append(format.substr(i));
        break;
      }
      j = close + 1;
    }
    std::string printfPrefix = "%";
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
      printfPrefix += format[j++];
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
      printfPrefix += format[j++];
    if (j < format.size() && format[j] == '.') {
      printfPrefix += format[j++];
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
        printfPrefix += format[j++];
    }
    // Length modifiers carry no meaning here: every integer argument is 64 bits wide.
    while (j < format.size() &&
           std::string_view("hlqjzt").find(format[j]) != std::string_view::npos)
      ++j;
    // The format ended inside a conversion, so it is kept as text: "at 50%" comes out unchanged.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char conversion = format[j];
    const LogArg* arg = take();
    if (conversion == 's' || conversion == '@') {
      if (arg) out += argAsText(*arg);
    } else if (std::string_view("diuxXofFeEgGaAc").find(conversion) != std::string_view::npos) {
      if (arg) out += formatNumber(printfPrefix, conversion, *arg);
    } else {
      // Not a conversion we know: keep the text as written.
      out.append(format.substr(i, j - i + 1));
      // Gives the argument back, so "%y %d" with 7 renders as "%y 7".
      if (arg) --next;
    }
    i = j;
  }
  return out;
}

void Logger::setVerbose(bool verbose) { registry().verbose = verbose; }

// True when at least one sink may want debug lines; write() still decides for each sink.
bool Logger::wantsDebug() { return registry().verbose || registry().anySinkWantsAll; }

void Logger::addSink(std::shared_ptr<LogSink> sink) {
  auto& reg = registry();
  MutexLock guard(reg.lock);
  reg.sinks.push_back(std::move(sink));
  refreshWantsAll(reg);
}

void Logger::removeSink(const std::shared_ptr<LogSink>& sink) {
  auto& reg = registry();
  MutexLock guard(reg.lock);
  // Removes every entry equal to this pointer; a sink that is not installed changes nothing.
  std::erase(reg.sinks, sink);
  refreshWantsAll(reg);
}

void Logger::setSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  auto& reg = registry();
  MutexLock guard(reg.lock);
  reg.sinks = std::move(sinks);
  refreshWantsAll(reg);
}

std::string escapeControlCharacters(std::string text) {
  // Bytes from 0x80 up do not count as control characters, so UTF-8 text passes through whole.
  const auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (std::none_of(text.begin(), text.end(), isControl)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!isControl(byte)) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // Writes the high four bits, then the low four: 0x1b becomes \x1b.
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

void Logger::write(LogLevel level, std::string message) const {
  // Names, hosts, paths and feed texts come from outside: a line break in them must never
  // start a line of its own in the log.
  message = escapeControlCharacters(std::move(message));
  auto& reg = registry();
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    MutexLock guard(reg.lock);
    // The copy lets sinks run without the registry lock, so a slow sink does not hold up
    // addSink(), and one that changes the sink list does not deadlock. It also keeps each sink
    // alive for this call, so a sink may still get a line just after its removal.
    sinks = reg.sinks;
  }
  const LogRecord record{subsystem_, category_, level, std::move(message)};
  // Read once, so a concurrent setVerbose() cannot split one message between sinks.
  const bool verbose = reg.verbose;
  for (const auto& sink : sinks) {
    if (level == LogLevel::debug && !verbose && !sink->receivesAllLevels()) continue;
    sink->write(record);
  }
}

void StderrLogSink::write(const LogRecord& record) {
  // The line is built before locking and written with one call under the lock, so lines from
  // different threads do not mix within this sink.
  std::string line = "vantorel[" + record.category + "] " + logLevelName(record.level) + ": " +
                     record.message + "\n";
  MutexLock guard(lock_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void MemoryLogSink::write(const LogRecord& record) {
  MutexLock guard(lock_);
  // Records accumulate until clear() is called.
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
  MutexLock guard(lock_);
  return records_;
}

// All three fields must match exactly. Messages that came through Logger::write() are already
// escaped, so a line break has to be sought as a backslash and an n.
bool MemoryLogSink::contains(std::string_view category, LogLevel level,
                             std::string_view message) const {
  MutexLock guard(lock_);
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return r.category == category && r.level == level && r.message == message;
  });
}

std::vector<std::string> MemoryLogSink::messages(std::string_view category) const {
  MutexLock guard(lock_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.category == category) out.push_back(r.message);
  return out;
}

void MemoryLogSink::clear() {
  MutexLock guard(lock_);
  records_.clear();
}

}  // namespace vantorel
