// Captures every log line written while it lives, debug lines included.
#pragma once

#include <memory>

#include "core/support/Logger.h"

namespace vantorel::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<MemoryLogSink>()) { Logger::addSink(sink_); }
  ~LogCapture() { Logger::removeSink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  MemoryLogSink& sink() { return *sink_; }
  bool contains(std::string_view category, LogLevel level, std::string_view message) const {
    return sink_->contains(category, level, message);
  }

 private:
  std::shared_ptr<MemoryLogSink> sink_;
};

}  // namespace vantorel::testing
