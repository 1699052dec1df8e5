#ifndef PROTO_PROMETHEUSTEXT_H
#define PROTO_PROMETHEUSTEXT_H

// The daemon's stats in the Prometheus text exposition format, version
// 0.0.4: what registryd serves at /metrics (registryd --http,
// server/http/) and what regctl stats --prometheus prints for a node
// exporter's textfile collector. Both render the same lines with this one
// function, so the two texts never differ in a name, a type or a label.
//
// The input is the lines of a "stats" answer after its first line
// (server/daemon/regstats.h): "name value\n", where the name may carry
// labels, name{label="value",...}, as replica_queued_bytes does. Each line
// becomes one sample of the family norv_registry_<name>, the labels on the
// sample and never on the family's name:
//
//   # HELP norv_registry_replica_queued_bytes Bytes waiting to be sent ...
//   # TYPE norv_registry_replica_queued_bytes gauge
//   norv_registry_replica_queued_bytes{address="10.1.2.5:7951"} 0
//
// The counts that only grow while the daemon runs (requests, refusals,
// syncs, snapshots, a replica's lines applied and failed connects) are
// counters, their family named with "_total" at the end; everything else
// is a gauge. Each family has its HELP and TYPE lines once, before its
// first sample, and its samples together, in the order of their lines;
// families come in the order of their first lines. "version X" becomes
// norv_registry_info{version="X"} 1. A name that this renderer does not
// know (a newer daemon's) is a gauge with a HELP line that names it.
//
// A scraper refuses the whole text for one line it cannot read, so a line
// that cannot be a sample is left out rather than passed on: one without a
// value, with a value that is not a decimal number, with a name of other
// bytes than lower-case letters, digits and underscores, with labels out
// of form (a name outside [a-zA-Z_][a-zA-Z0-9_]* or beginning with "__", a
// value without its closing quote, a name twice), or one that repeats the
// name and labels of an earlier line.
//
// Never fails; the text ends with a newline unless it is empty.

#include "ntypes/string.h"

String PrometheusText(const StringBase& stats);

// The media type of that text, for an HTTP answer's Content-Type.
extern const char* const prometheus_content_type;

#endif
