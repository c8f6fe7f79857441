// Three renderings of any protobuf message, driven by reflection: the JSON that
// Go's encoding/json gives a generated Go struct, the compact text of a Go
// message's String(), and the multi-line protojson form used in debug output.
// It knows nothing of any particular schema and only reads the messages given.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "lib/json/json.h"

namespace lib::pbjson {

// The value encoding/json produces for the generated Go struct of `m`: members
// in declaration order under their schema names, each dropped when empty
// (omitempty) unless it has explicit presence and is set; enumerations and all
// integers as numbers; bytes as standard Base64; each real oneof as one member
// named after it in UpperCamelCase holding {"<ChosenField>": value}, or null
// when nothing is chosen.
json::Json encodeGoJSON(const google::protobuf::Message& m);

// The compact text form (Go's String()): `name:value` pairs separated by one
// blank, messages as `name:{...}`, no final newline; "" for an empty message.
std::string textForm(const google::protobuf::Message& m);

// The protojson multi-line form: lowerCamelCase names, enumeration names,
// 64-bit integers as strings, RFC 3339 timestamps, two-blank indentation, no
// final newline. Like Go's formatter it gives "" when the message cannot be
// rendered (invalid UTF-8 in a string, a timestamp out of range).
std::string multilineJSON(const google::protobuf::Message& m);

// Go's protogen.GoCamelCase: "table_create_plan_done_event" -> "TableCreatePlanDoneEvent".
std::string goCamelCase(std::string_view name);

}  // namespace lib::pbjson
