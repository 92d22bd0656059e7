/*
 * Records log output in memory, appending each write's text and level under one mutex, so the same
 * index in both lists means the same write. Readers get copies that later writes or Clear cannot
 * change.
 */
#include "log/capture_writer.h"

namespace logging {

core::Result<size_t> CaptureWriter::Write(std::string_view bytes) {
  return WriteLevel(Level::kNoLevel, bytes);
}

core::Result<size_t> CaptureWriter::WriteLevel(Level level, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the bytes, since the caller's buffer may not outlive the call.
  lines_.emplace_back(bytes);
  levels_.push_back(level);
  return bytes.size();
}

std::vector<std::string> CaptureWriter::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<Level> CaptureWriter::Levels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return levels_;
}

std::string CaptureWriter::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string all;
  for (const std::string& l : lines_) all += l;
  return all;
}

void CaptureWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
  levels_.clear();
}

}  // namespace logging
