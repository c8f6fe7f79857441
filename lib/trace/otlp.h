// OTLP encodings of finished spans: the protobuf export request (used over
// gRPC and HTTP) and the OTLP/JSON body (hex ids, lowerCamelCase keys, 64-bit
// integers as strings). Pure functions; no I/O.
#pragma once

#include <span>
#include <string>

#include "lib/trace/trace.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace lib::trace {

// Spans are grouped by resource, then by instrumentation scope, keeping the
// order in which groups first appear.
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest toOtlpRequest(std::span<const SpanData> spans);
std::string toOtlpJSON(std::span<const SpanData> spans);

}  // namespace lib::trace
