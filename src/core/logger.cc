#include "core/logger.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

const char* severityName(std::int32_t severity) {
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  return severity >= kDebug && severity <= kCritical ? kNames[severity] : "????";
}

AbstractLevelAwareLogger::~AbstractLevelAwareLogger() = default;

void AbstractLevelAwareLogger::startTee(const std::string& path, bool microseconds) {
  // Opened outside the mutex so that logging does not wait for the file
  // system; only the swap is guarded.
  auto tee = std::make_unique<LogSink>();
  openLogFile(*tee, path, std::ios::out | std::ios::app, microseconds);
  MutexLock lock(mutex_);
  std::swap(tee_, tee);
  teeDescription_ = "teeing to " + path;
  // The lock is released before `tee`, now the previous tee, is closed.
}

void AbstractLevelAwareLogger::stopTee() {
  // Declared before the lock, so that the old tee is closed after its release.
  std::unique_ptr<LogSink> previous;
  MutexLock lock(mutex_);
  std::swap(tee_, previous);
  teeDescription_ = "not teeing";
}

std::string AbstractLevelAwareLogger::teeDescription() const {
  MutexLock lock(mutex_);
  return teeDescription_;
}

LevelAwareLogger::LevelAwareLogger(std::ostream& stream, Severity minSeverity, bool microseconds)
    : AbstractLevelAwareLogger(minSeverity),
      primary_(stream, microseconds),
      description_("logging to unknown stream"),
      toFile_(false) {}

LevelAwareLogger::LevelAwareLogger(const std::string& path, Severity minSeverity, bool microseconds)
    : AbstractLevelAwareLogger(minSeverity), description_("logging to " + path), toFile_(true) {
  openLogFile(primary_, path, std::ios::out | std::ios::app, microseconds);
}

MessageStream LevelAwareLogger::log(Severity severity) {
  if (severity < minSeverity()) {
    return MessageStream(MessageStream::Completion());
  }
  MessageStream stream([this](const std::string& text) { writeTee(text); });
  stream << "[" << severityName(severity) << "] ";
  return stream;
}

void LevelAwareLogger::writeTee(const std::string& text) {
  MutexLock lock(mutex_);
  primary_.writeLine(text);
  if (tee_ != nullptr) {
    tee_->writeLine(text);
  }
}

std::unique_ptr<LevelAwareLogger>& loggerSlot() {
  // Made on first use and destroyed at process exit with the logger it then
  // holds.
  static std::unique_ptr<LevelAwareLogger> slot =
      std::make_unique<LevelAwareLogger>(std::cerr, kInfo, false);
  return slot;
}

AbstractLevelAwareLogger& getLogger() { return *loggerSlot(); }

MessageStream logWarning() { return getLogger().log(kWarning); }

void failAssertion(const char* sourcePath, int line, const char* expression) {
  const char* separator = std::strrchr(sourcePath, '/');
  const char* fileName = separator != nullptr ? separator + 1 : sourcePath;
  getLogger().log(kCritical) << fileName << ":" << line << " assertion failed: " << expression;
  std::abort();
}
