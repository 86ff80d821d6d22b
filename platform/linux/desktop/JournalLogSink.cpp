/*
 * Maps each log record to one structured journal entry, with its level translated to a syslog
 * priority.
 */
#include "platform/linux/desktop/JournalLogSink.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace vantorel {

namespace {

int priorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
  }
  // Reached by a level that has no case above.
  return LOG_NOTICE;
}

}  // namespace

bool JournalLogSink::isAvailable() {
  struct stat info {};
  return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
}

void JournalLogSink::write(const LogRecord& record) {
  // The texts go through %s, so a percent sign in a message is not taken as a format. The null
  // pointer ends the argument list.
  sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%d", priorityOf(record.level),
                  "SUBSYSTEM=%s", record.subsystem.c_str(), "CATEGORY=%s", record.category.c_str(),
                  "SYSLOG_IDENTIFIER=vantorel", nullptr);
}

}  // namespace vantorel
