// Sends log lines to the systemd journal with SUBSYSTEM, CATEGORY and PRIORITY fields.
#pragma once

#include "core/support/Logger.h"

namespace vantorel {

class JournalLogSink : public LogSink {
 public:
  // True when the journal's socket exists, so lines sent there are kept.
  static bool isAvailable();

  void write(const LogRecord& record) override;
};

}  // namespace vantorel
