// Compresses rotated install-log files without holding the log's lock while
// gzip and sync run.
#ifndef INST_FOUNDATION_LOG_COMPRESSOR_H
#define INST_FOUNDATION_LOG_COMPRESSOR_H

#include <string>

namespace instcomm::install_log {

// Starts "gzip -f <making>" (no shell) at once, so the compression runs even if
// this process exits next; a background thread waits for it, syncs, and when no
// "<making>.gz" exists afterwards (gzip missing or failed) renames the file to
// that name uncompressed. Cheap enough to call with the log's lock held.
void StartCompression(const std::string& making);

// Blocks until every compression this process started has been finished.
void WaitForCompressions();

}  // namespace instcomm::install_log

#endif
