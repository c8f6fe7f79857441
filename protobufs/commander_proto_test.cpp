// Commander schema: every message survives the wire, the service has the
// methods and streaming kinds the client relies on, and presence rules hold.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/code_intelligence.pb.h"
#include "kldr_proto/commander/service/v2/service.grpc.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v2 = kldr_proto::commander::service::v2;

// The tests reach message types through this list, so a new schema file is covered once its name
// is added here.
const char* const kFiles[] = {
    "service.proto",
    "common.proto",
    "get_jobs.proto",
    "get_logs.proto",
    "job_context.proto",
    "table_create_plan.proto",
    "table_create_plan_apply.proto",
    "table_data_import.proto",
    "external_table_create.proto",
    "code_snapshot_run.proto",
    "code_snapshot_re_run.proto",
    "query_run.proto",
    "push_runner_status.proto",
    "cancel_job.proto",
    "subscribe_logs.proto",
    "subscribe_runner.proto",
    "runner_comm.proto",
    "snapshot_info.proto",
    "keldra_info.proto",
    "runner_events.proto",
    "code_intelligence.proto",
};

const pb::FileDescriptor* schemaFile(const std::string& name) {
  // Files reach the generated pool on first use rather than at start, so
  // register the service file (which imports every message file) and the one
  // file nothing imports before looking them up by name.
  static const bool registered = [] {
    // Adds the service's descriptor table, and those of its imports, to the generated pool. The
    // symbol is the .proto path with its punctuation escaped (_5f is an underscore, _2f a slash,
    // _2e a dot), so moving or renaming the file changes it.
    static const pb::internal::AddDescriptorsRunner service(
        &descriptor_table_kldr_5fproto_2fcommander_2fservice_2fv2_2fservice_2eproto);
    // Asking for the descriptor is what registers code_intelligence.proto; the comparison only
    // turns the call into a value for the static.
    return v2::CodeIntelligenceError::descriptor() != nullptr;
  }();
  if (!registered) return nullptr;
  return pb::DescriptorPool::generated_pool()->FindFileByName("kldr_proto/commander/service/v2/" + name);
}

// Gives every field a non-default value (one map entry, two list elements),
// picking the `variant`-th member of each oneof so that all members get covered.
void fill(pb::Message& m, int variant, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Proto3 optional fields sit in synthetic oneofs, which this call reports as null, so they are
    // set in every variant.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // Setting a second member would clear the first, so only one is filled. With three members,
      // variant 4 picks 4 % 3 = 1, the second.
      if (o->field(variant % o->field_count()) != f) continue;
    }
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // Built from the field's name and the element's index ("id0", "id1"), so a value that lands
      // in another field or position shows up in the comparison.
      const std::string text = f->name() + std::to_string(k);
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // Message types can contain themselves, so the recursion needs an end. Message fields
          // are filled at depths 0 to 3; a message at depth 4 still gets its scalars but no
          // messages of its own.
          if (depth > 3) break;
          if (f->is_repeated()) {
            pb::Message* sub = r->AddMessage(&m, f);
            // Reflection shows a map as a repeated field of entry messages. Both setters take
            // strings, and reflection aborts on a type mismatch, so a map with another key or
            // value type needs its own handling here.
            if (f->is_map()) {
              sub->GetReflection()->SetString(sub, sub->GetDescriptor()->map_key(), text + "k");
              sub->GetReflection()->SetString(sub, sub->GetDescriptor()->map_value(), text + "v");
              // Ends the element loop after one entry; the break further down leaves only the
              // switch.
              k = n;
            } else {
              fill(*sub, variant, depth + 1);
            }
          } else {
            fill(*r->MutableMessage(&m, f), variant, depth + 1);
          }
          break;
// Adds to a repeated field or sets a singular one. The break is part of the macro, so each use
// ends its case and needs no semicolon.
#define KL_SET(TYPE, VALUE)     \
  if (f->is_repeated()) {       \
    r->Add##TYPE(&m, f, VALUE); \
  } else {                      \
    r->Set##TYPE(&m, f, VALUE); \
  }                             \
  break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          // Gives -7, then -8. A negative int32 is sign-extended to a ten-byte varint on the wire.
          KL_SET(Int32, -7 - k)
        case pb::FieldDescriptor::CPPTYPE_INT64:
          // Beyond 2^53 and odd, so a trip through a double would change it.
          KL_SET(Int64, int64_t{1705312205123456789} + k)
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          // Above the largest signed 32-bit value, so a signed reading would turn it negative.
          KL_SET(UInt32, 4000000000u + k)
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          // Only the top bit is set, so a signed reading would turn it negative too.
          KL_SET(UInt64, uint64_t{1} << 63)
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          // 2.5 and 3.5, like the 0.25 below, are exact in binary, so the messages can be compared
          // without a tolerance.
          KL_SET(Double, 2.5 + k)
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          KL_SET(Float, 0.25f)
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          KL_SET(Bool, true)
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          // A proto3 enum starts with its zero value, so the last declared one is taken to get
          // away from the default.
          KL_SET(EnumValue, f->enum_type()->value(f->enum_type()->value_count() - 1)->number())
        case pb::FieldDescriptor::CPPTYPE_STRING:
          // Bytes fields get a NUL and a 0xff, which is not valid UTF-8; string fields must hold
          // valid UTF-8 and get plain text. The explicit length 2 is needed because the literal
          // starts with NUL.
          KL_SET(String, f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\0\xff", 2) + text : text)
#undef KL_SET
      }
    }
  }
}

std::vector<const pb::Descriptor*> allMessages() {
  std::vector<const pb::Descriptor*> out;
  // A lambda cannot name itself, so it is passed to itself as self to recurse into nested types.
  auto add = [&](auto&& self, const pb::Descriptor* d) -> void {
    // Entry types are generated for map fields and get filled through the map field that owns
    // them.
    if (d->options().map_entry()) return;
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) self(self, d->nested_type(i));
  };
  for (const char* name : kFiles) {
    const pb::FileDescriptor* f = schemaFile(name);
    // A file that is not found is left out here; EveryFileIsInThePackage reports it.
    if (f == nullptr) continue;
    for (int i = 0; i < f->message_type_count(); ++i) add(add, f->message_type(i));
  }
  return out;
}

TEST(CommanderSchema, EveryFileIsInThePackage) {
  for (const char* name : kFiles) {
    const pb::FileDescriptor* f = schemaFile(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->package(), "kldr_proto.commander.service.v2") << name;
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
  }
}

TEST(CommanderSchema, EveryMessageRoundTripsThroughTheWire) {
  const std::vector<const pb::Descriptor*> messages = allMessages();
  // Guards the loop below: with an empty or badly shortened list it would pass while checking
  // little or nothing.
  EXPECT_GT(messages.size(), 100u);
  for (const pb::Descriptor* d : messages) {
    // The prototype is the class's shared default instance and belongs to the factory; only the
    // messages made from it with New() are owned here.
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(proto, nullptr) << d->full_name();
    int variants = 1;
    // The largest oneof sets the number of rounds. With oneofs of 2 and 5 members there are 5
    // rounds, and the modulo in fill() wraps the smaller one. Real oneofs are numbered before
    // synthetic ones, so indexing up to the real count is enough. Oneofs inside nested messages
    // are counted when their own type has its turn.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) variants = std::max(variants, d->oneof_decl(i)->field_count());
    for (int v = 0; v < variants; ++v) {
      std::unique_ptr<pb::Message> in(proto->New());
      fill(*in, v, 0);
      std::string wire;
      ASSERT_TRUE(in->SerializeToString(&wire)) << d->full_name();
      std::unique_ptr<pb::Message> out(proto->New());
      ASSERT_TRUE(out->ParseFromString(wire)) << d->full_name();
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*in, *out)) << d->full_name() << " variant " << v;
    }
  }
}

TEST(CommanderSchema, ServiceMethodsInOrderWithStreamingKinds) {
  struct Method {
    const char* name;
    const char* request;
    const char* response;
    bool client_streaming;
    bool server_streaming;
  };
  // Rows are matched to the service's methods by position, so a new method goes in at the place
  // where the .proto declares it.
  const Method want[] = {
      {"GetJobs", "GetJobsRequest", "GetJobsResponse", false, false},
      {"GetLogs", "GetLogsRequest", "GetLogsResponse", false, false},
      {"GetJobContext", "GetJobContextRequest", "GetJobContextResponse", false, false},
      {"TableCreatePlan", "TableCreatePlanRequest", "TableCreatePlanResponse", false, false},
      {"TableCreatePlanApply", "TableCreatePlanApplyRequest", "TableCreatePlanApplyResponse", false, false},
      {"TableDataImport", "TableDataImportRequest", "TableDataImportResponse", false, false},
      {"ExternalTableCreate", "ExternalTableCreateRequest", "ExternalTableCreateResponse", false, false},
      {"CodeSnapshotRun", "CodeSnapshotRunRequest", "CodeSnapshotRunResponse", false, false},
      {"CodeSnapshotReRun", "CodeSnapshotReRunRequest", "CodeSnapshotReRunResponse", false, false},
      {"QueryRun", "QueryRunRequest", "QueryRunResponse", false, false},
      {"PushRunnerStatus", "PushRunnerStatusRequest", "PushRunnerStatusResponse", false, false},
      {"CancelJob", "CancelJobRequest", "CancelJobResponse", false, false},
      {"SubscribeLogs", "SubscribeLogsRequest", "SubscribeLogsResponse", false, true},
      {"SubscribeRunner", "SubscribeRunnerRequest", "SubscribeRunnerResponse", true, true},
      {"GetSnapshotInfo", "GetSnapshotInfoRequest", "GetSnapshotInfoResponse", false, false},
      {"GetKeldraInfo", "GetKeldraInfoRequest", "GetKeldraInfoResponse", false, false},
  };
  const pb::ServiceDescriptor* s = schemaFile("service.proto")->FindServiceByName("V2CommanderService");
  ASSERT_NE(s, nullptr);
  // This name comes from the gRPC stub rather than the descriptor, and gRPC builds the request
  // path from it.
  EXPECT_EQ(std::string(v2::V2CommanderService::service_full_name()),
            "kldr_proto.commander.service.v2.V2CommanderService");
  // Must stop the test on a mismatch, because the loop runs to method_count() and would index past
  // the end of want.
  ASSERT_EQ(s->method_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < s->method_count(); ++i) {
    SCOPED_TRACE(want[i].name);
    const pb::MethodDescriptor* m = s->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("kldr_proto.commander.service.v2.") + want[i].request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("kldr_proto.commander.service.v2.") + want[i].response);
    EXPECT_EQ(m->client_streaming(), want[i].client_streaming) << m->name();
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming) << m->name();
  }
}

// Declaration order is what the text and JSON forms follow, and reserved
// numbers must stay unused.
TEST(CommanderSchema, DeclarationOrderAndReservations) {
  const pb::Descriptor* job = v2::JobInfo::descriptor();
  std::vector<int> numbers;
  for (int i = 0; i < job->field_count(); ++i) numbers.push_back(job->field(i)->number());
  // The numbers follow the declaration and are not sorted: 12 stands between 7 and 8. Moving a
  // field in the schema fails here even though its wire form stays the same.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 7, 12, 8, 9, 10, 11}));
  EXPECT_TRUE(job->IsReservedNumber(5));
  EXPECT_TRUE(job->IsReservedNumber(6));

  const pb::Descriptor* runner = v2::RunnerJobRequest::descriptor();
  // Expects 1 to 8 and 10 to 17 to be reserved, and 9 and 18 not to be.
  for (int n = 1; n <= 18; ++n) EXPECT_EQ(runner->IsReservedNumber(n), n != 9 && n != 18) << n;
  // The count notices when one of the reserved names is removed, though only one is checked by
  // name.
  EXPECT_EQ(runner->reserved_name_count(), 13);
  EXPECT_TRUE(runner->IsReservedName("scheduling_error"));
  EXPECT_TRUE(v2::GetLogsResponse::descriptor()->IsReservedNumber(2));
  EXPECT_TRUE(v2::GetLogsResponse::descriptor()->IsReservedName("job"));
  EXPECT_TRUE(v2::RunnerNodeInfo::descriptor()->IsReservedNumber(3));
  EXPECT_TRUE(v2::JobFailure::descriptor()->IsReservedNumber(3));

  // The oneof sits between fields in JobCompleteEvent: job_id (5) is declared last.
  const pb::Descriptor* done = v2::JobCompleteEvent::descriptor();
  EXPECT_EQ(done->field(done->field_count() - 1)->name(), "job_id");
  EXPECT_EQ(done->FindFieldByName("rejected")->real_containing_oneof()->name(), "outcome");
  // Proto3 optional fields are not real oneof members.
  const pb::FieldDescriptor* line = v2::TaskMetadata::descriptor()->FindFieldByName("line_number");
  // Presence comes from a synthetic oneof with this field as its single member; containing_oneof()
  // would return it, real_containing_oneof() does not.
  EXPECT_TRUE(line->has_presence());
  EXPECT_EQ(line->real_containing_oneof(), nullptr);
}

TEST(CommanderSchema, OptionalFieldsKeepPresenceOnTheWire) {
  v2::TaskMetadata unset, zero;
  zero.set_line_number(0);
  v2::TaskMetadata back;
  // The explicit zero is written out because the field tracks presence.
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_line_number());
  EXPECT_EQ(back.line_number(), 0);
  // ParseFromString clears the message first, so the line number from the parse above does not
  // linger in back.
  ASSERT_TRUE(back.ParseFromString(unset.SerializeAsString()));
  EXPECT_FALSE(back.has_line_number());

  v2::CodeSnapshotRunRequest no_ref, empty_ref;
  empty_ref.set_ref("");
  // An empty but set string goes out as a tag and a zero length; an unset one adds no bytes, so
  // the two encodings differ.
  EXPECT_NE(no_ref.SerializeAsString(), empty_ref.SerializeAsString());
  v2::CodeSnapshotRunRequest run;
  ASSERT_TRUE(run.ParseFromString(empty_ref.SerializeAsString()));
  EXPECT_TRUE(run.has_ref());
  EXPECT_FALSE(run.has_namespace_());

  v2::TaskFailure no_trace, empty_trace;
  empty_trace.set_stack_trace("");
  EXPECT_NE(no_trace.SerializeAsString(), empty_trace.SerializeAsString());

  // Plain scalars carry no presence: a zero is not sent at all.
  v2::GetLogsRequest logs;
  logs.set_limit(0);
  logs.set_job_id("");
  EXPECT_EQ(logs.SerializeAsString(), "");
}

TEST(CommanderSchema, EmptyChoicesAndOptionalMessagesDecode) {
  v2::RunnerEvent event;
  // Zero bytes are a valid encoding of a message with nothing set, so the parse succeeds.
  ASSERT_TRUE(event.ParseFromString(""));
  EXPECT_EQ(event.event_case(), v2::RunnerEvent::EVENT_NOT_SET);

  v2::JobCompleteEvent done;
  done.set_job_id("j");
  // The bytes are a finished temporary before the parse clears done, so a message can be read back
  // into itself.
  ASSERT_TRUE(done.ParseFromString(done.SerializeAsString()));
  EXPECT_EQ(done.outcome_case(), v2::JobCompleteEvent::OUTCOME_NOT_SET);

  v2::SubscribeLogsResponse resp;
  resp.set_job_id("j");
  ASSERT_TRUE(resp.ParseFromString(resp.SerializeAsString()));
  EXPECT_FALSE(resp.has_runner_event());

  // A chosen but empty member is still chosen after the trip.
  v2::RunnerEvent beat;
  // Calling the mutable accessor is enough to choose the member, with none of its fields set. On
  // the wire it is a tag and a zero length.
  beat.mutable_global_liveliness_heartbeat();
  ASSERT_TRUE(event.ParseFromString(beat.SerializeAsString()));
  EXPECT_EQ(event.event_case(), v2::RunnerEvent::kGlobalLivelinessHeartbeat);
}

// Builds the bytes a peer with a different schema could send: the extra length-delimited fields,
// one extra varint field, then the known message. Fields simply follow one another on the wire, so
// joining the pieces gives one valid message. The pair {2, "old job"} becomes the tag (2 << 3) | 2
// = 0x12, the length 7 and the seven characters.
std::string wireWith(const std::string& known, const std::vector<std::pair<int, std::string>>& extra_len_fields,
                     int extra_varint_field) {
  std::string out;
  {
    // The block has to close before out is used: the coded stream's destructor gives back the
    // unused part of its buffer, and until then out can be longer than what was written.
    pb::io::StringOutputStream raw(&out);
    pb::io::CodedOutputStream w(&raw);
    for (const auto& [number, bytes] : extra_len_fields) {
      w.WriteTag(
          pb::internal::WireFormatLite::MakeTag(number, pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
      w.WriteVarint32(static_cast<uint32_t>(bytes.size()));
      w.WriteString(bytes);
    }
    w.WriteTag(
        pb::internal::WireFormatLite::MakeTag(extra_varint_field, pb::internal::WireFormatLite::WIRETYPE_VARINT));
    w.WriteVarint64(12345);
  }
  // The extras come first, so the parser has to get past them to reach the known fields.
  return out + known;
}

TEST(CommanderSchema, UnknownAndReservedNumbersAreSkipped) {
  v2::GetLogsResponse logs;
  logs.add_events()->mutable_task_start()->set_task_id("t1");
  v2::GetLogsResponse got_logs;
  // Field 2 is reserved in GetLogsResponse. The checks read known fields instead of comparing
  // bytes, because the parser keeps unknown fields and would write them out again.
  ASSERT_TRUE(got_logs.ParseFromString(wireWith(logs.SerializeAsString(), {{2, "old job"}}, 77)));
  ASSERT_EQ(got_logs.events_size(), 1);
  EXPECT_EQ(got_logs.events(0).task_start().task_id(), "t1");

  v2::JobInfo job;
  job.set_id("j1");
  job.set_status(v2::JOB_STATE_TYPE_RUNNING);
  v2::JobInfo got_job;
  // Covers both reserved numbers of JobInfo, 5 as a length-delimited field and 6 as a varint.
  ASSERT_TRUE(got_job.ParseFromString(wireWith(job.SerializeAsString(), {{5, "x"}}, 6)));
  EXPECT_EQ(got_job.id(), "j1");
  EXPECT_EQ(got_job.status(), v2::JOB_STATE_TYPE_RUNNING);

  v2::GetKeldraInfoResponse info;
  info.add_runners()->set_hostname("h");
  v2::GetKeldraInfoResponse got_info;
  ASSERT_TRUE(got_info.ParseFromString(wireWith(info.SerializeAsString(), {}, 99)));
  ASSERT_EQ(got_info.runners_size(), 1);
  v2::RunnerNodeInfo node;
  // With no known bytes at all the parse still succeeds and the fields read as their defaults.
  // Number 1000 also needs a tag of two bytes, since 1000 << 3 = 8000 does not fit in seven bits.
  ASSERT_TRUE(node.ParseFromString(wireWith("", {{3, "gone"}}, 1000)));
  EXPECT_EQ(node.public_key(), "");
  EXPECT_EQ(node.hostname(), "");
}

}  // namespace
