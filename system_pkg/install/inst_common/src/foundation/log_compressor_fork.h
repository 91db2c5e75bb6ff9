// Fork handlers of the compressor, installed together with the log's own.
#ifndef INST_FOUNDATION_LOG_COMPRESSOR_FORK_H
#define INST_FOUNDATION_LOG_COMPRESSOR_FORK_H

namespace instcomm::install_log {

void CompressorAtForkPrepare();
void CompressorAtForkParent();
void CompressorAtForkChild();

}  // namespace instcomm::install_log

#endif
