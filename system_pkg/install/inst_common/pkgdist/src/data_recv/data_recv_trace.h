// Trace-point ids of data receive. The receive library declares 361 points and
// data receive owns 300 to 360; it has more messages than that, so each of its
// files starts at its own offset and the ids wrap inside the range.
#ifndef PKGDIST_DATA_RECV_TRACE_H
#define PKGDIST_DATA_RECV_TRACE_H
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"  // PD_IP_FMT, PD_IP_ARGS

#define PKGDIST_TP_DATA_RECV 300u
#define PKGDIST_TP_DATA_RECV_COUNT 61u

#undef PD_TP
#define PD_TP() ((uint32_t)(PKGDIST_TP_DATA_RECV + (PKGDIST_TP_BASE + __COUNTER__) % PKGDIST_TP_DATA_RECV_COUNT))

#endif
