// Compresses rotated install-log files off the logging threads, so a rotation
// never holds the log's lock while gzip and sync run.
#ifndef INST_FOUNDATION_LOG_COMPRESSOR_H
#define INST_FOUNDATION_LOG_COMPRESSOR_H

#include <string>

namespace instcomm::install_log {

// Queues `making` (an archive in the making) for "gzip -f"; when no "<making>.gz"
// exists afterwards (gzip missing or failed) the file is renamed to that name
// uncompressed. Runs on one background thread per process.
void QueueCompression(std::string making);

// Blocks until the queue is empty and no compression runs.
void WaitForCompressions();

}  // namespace instcomm::install_log

#endif
