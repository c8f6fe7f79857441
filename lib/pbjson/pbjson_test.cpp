/*
 * Compares each rendering with exact expected text. The first three tests run tables of Case
 * entries: a builder makes and fills a new message, one rendering function turns it into text, and
 * the result must equal the stored string. Some message types and fillers recur across the tables,
 * which shows how the three forms differ on the same data. The last test checks goCamelCase on
 * plain name pairs.
 */
#include "lib/pbjson/pbjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "kldr_proto/commander/service/v2/code_snapshot_run.pb.h"
#include "kldr_proto/commander/service/v2/get_jobs.pb.h"
#include "kldr_proto/commander/service/v2/keldra_info.pb.h"
#include "kldr_proto/commander/service/v2/subscribe_logs.pb.h"
#include "lib/pbjson/pbjson_test.pb.h"

namespace {

namespace v2 = kldr_proto::commander::service::v2;
using kl::pbjson::test::Sample;
using lib::pbjson::encodeGoJSON;
using lib::pbjson::multilineJSON;
using lib::pbjson::textForm;

// The builder returns the protobuf base class, so one table can mix message types. The name is
// used as the label when a comparison fails.
struct Case {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::string want;
};

// M has to be given explicitly, because it cannot be deduced from a lambda passed as
// std::function. The filler is captured by value, since the returned function runs after build has
// ended. Every call makes a new M.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// A log line as the runners send it.
void userLog(v2::RunnerEvent& e) {
  // Shared by all three tables, so the same event can be compared across the forms.
  auto* log = e.mutable_runtime_user_log();
  log->set_level(v2::RuntimeLogEvent::LOG_LEVEL_INFO);
  // Far above 2^53, so a detour through double would change the last digits. The protojson form
  // expects it in quotes, the other two as a bare number.
  log->set_emit_timestamp_ns(1705312205123456789);
  log->set_msg("hi \"x\"\n\x01");
  log->mutable_task_metadata()->set_task_type("USER_CODE_MODEL");
  // A zero that is set on purpose: all three expected outputs contain the line number, so presence
  // counts and not the value.
  log->mutable_task_metadata()->set_line_number(0);
}

// Checks member names, order and omission in the encoding/json form. Oneofs appear under a
// capitalised name and other fields under their schema names.
TEST(GoJson, GeneratedStructEncoding) {
  const Case cases[] = {
      {"no event chosen", build<v2::RunnerEvent>([](auto&) {}), R"({"Event":null})"},
      {"empty chosen event", build<v2::RunnerEvent>([](auto& e) { e.mutable_global_liveliness_heartbeat(); }),
       R"({"Event":{"GlobalLivelinessHeartbeat":{}}})"},
      {"log line", build<v2::RunnerEvent>(userLog),
       R"({"Event":{"RuntimeUserLog":{"level":4,"emit_timestamp_ns":1705312205123456789,"msg":"hi \"x\"\n\u0001",)"
       R"("task_metadata":{"task_type":"USER_CODE_MODEL","line_number":0}}}})"},
      {"nested oneof before later fields", build<v2::RunnerEvent>([](auto& e) {
         // The task id is set first but expected last: the oneof takes the place of its first
         // declared field, and the order of the setter calls has no effect.
         auto* done = e.mutable_task_completion();
         done->set_task_id("t");
         done->mutable_failure()->set_component(v2::COMPONENT_RUNTIME);
         done->mutable_failure()->set_error_message("boom");
         // An optional string set to "" is expected in the output, unlike a plain string, which
         // would be dropped.
         done->mutable_failure()->set_stack_trace("");
       }),
       R"({"Event":{"TaskCompletion":{"Outcome":{"Failure":{"component":2,"error_message":"boom",)"
       R"("stack_trace":""}},"task_id":"t"}}})"},
      {"job done without outcome", build<v2::RunnerEvent>([](auto& e) { e.mutable_job_completion()->set_job_id("j"); }),
       R"({"Event":{"JobCompletion":{"Outcome":null,"job_id":"j"}}})"},
      {"multi-word member name",
       build<v2::RunnerEvent>([](auto& e) { e.mutable_table_create_plan_done_event()->set_can_auto_apply(true); }),
       R"({"Event":{"TableCreatePlanDoneEvent":{"can_auto_apply":true}}})"},
      {"timestamps", build<v2::JobInfo>([](auto& j) {
         j.set_id("j1");
         // This form gives timestamps no special treatment; they are expected as objects with
         // seconds and nanos.
         j.mutable_created_at()->set_seconds(1705312205);
         j.mutable_created_at()->set_nanos(120000000);
         // Calling the mutable accessor is enough to mark the message as present, so {} is
         // expected and not a missing member.
         j.mutable_started_at();
         // Enumerations are numbers in this form; the expected text has 3 and 1 for these two.
         j.set_status(v2::JOB_STATE_TYPE_COMPLETE);
         j.set_kind_type(v2::JOB_KIND_CODE_SNAPSHOT_RUN);
       }),
       R"({"id":"j1","created_at":{"seconds":1705312205,"nanos":120000000},"started_at":{},"status":3,"kind_type":1})"},
      {"parameter choice with zero optional", build<v2::Parameter>([](auto& p) {
         p.set_name("p");
         // The zero sits in an optional field inside the chosen member, so both levels have to
         // survive.
         p.mutable_int_value()->set_value(0);
       }),
       R"({"name":"p","Value":{"IntValue":{"value":0}}})"},
      {"parameter without value", build<v2::Parameter>([](auto& p) { p.set_name("p"); }),
       R"({"name":"p","Value":null})"},
      {"map sorted, zero plain dropped, set optional kept", build<v2::JobRequestCommon>([](auto& c) {
         (*c.mutable_args())["b"] = "2";
         (*c.mutable_args())["a"] = "";
         // Zero with presence, hence kept. The map entries above are inserted as b, a and expected
         // as a, b, with the empty value of "a" still there.
         c.set_priority(0);
       }),
       R"({"args":{"a":"","b":"2"},"priority":0})"},
      {"bytes and empty optional text", build<v2::CodeSnapshotRunRequest>([](auto& r) {
         // Two bytes make a padded Base64 group, "aGk=".
         r.set_zip_file("hi");
         r.set_ref("");
       }),
       R"({"zip_file":"aGk=","ref":""})"},
      {"optional messages", build<v2::GetKeldraInfoResponse>([](auto& r) {
         r.set_user("u");
         r.mutable_user_info();
       }),
       R"({"user":"u","user_info":{}})"},
      {"optional event left out or written", build<v2::SubscribeLogsResponse>([](auto& r) { r.set_job_id("j"); }),
       R"({"job_id":"j"})"},
      {"repeated enums and records", build<v2::GetJobsResponse>([](auto& r) {
         r.add_jobs()->set_id("a");
         // The second job has nothing set, and its {} shows that list elements are not dropped for
         // being empty.
         r.add_jobs();
       }),
       R"({"jobs":[{"id":"a"},{}]})"},
      {"scalar oneof member with zero", build<Sample>([](auto& s) { s.set_num(0); }), R"({"Choice":{"Num":0}})"},
      {"other scalars", build<Sample>([](auto& s) {
         // 0.1f widened to double would print as 0.10000000149011612; the expected text is the
         // short 0.1.
         s.set_f(0.1f);
         // Does not fit a signed 64-bit integer, so it fails if unsigned values are converted to
         // signed ones.
         s.set_u64(std::numeric_limits<uint64_t>::max());
         s.set_s32(-3);
         // An empty blob stays in the list as "", although an empty bytes field on its own is
         // dropped.
         s.add_blobs("");
         // A single byte gives the longest padding: 0xFF splits into 63 and 48, so "/w==".
         s.add_blobs("\xff");
         (*s.mutable_by_number())[10] = "ten";
         (*s.mutable_by_number())[2] = "two";
         (*s.mutable_inner_by_name())["k"];
         // The cast puts in the number directly; this form writes it without looking up a name.
         s.set_color(static_cast<Sample::Color>(7));
         // Set but empty, and absent from the expected text: optional bytes are the exception to
         // the rule that a present field is written.
         s.set_maybe_data("");
         s.mutable_took()->set_seconds(1);
       }),
       R"({"f":0.1,"u64":18446744073709551615,"s32":-3,"blobs":["","/w=="],"by_number":{"10":"ten","2":"two"},)"
       R"("inner_by_name":{"k":{}},"Choice":null,"color":7,"took":{"seconds":1}})"},
  };
  for (const Case& c : cases) {
    // The temporary message lives until the end of the whole expression, so the encoder can read
    // it safely by reference. EXPECT_EQ lets the remaining cases run after a mismatch.
    EXPECT_EQ(encodeGoJSON(*c.make()).dump(), c.want) << c.name;
  }
}

// Checks spacing, escapes and order of the one-line form. The escape case mixes a broken byte, a
// control character in the 0x80 range and printable non-ASCII text, the last of which has to pass
// through unchanged.
TEST(TextForm, CompactForm) {
  const Case cases[] = {
      {"empty message", build<v2::RunnerEvent>([](auto&) {}), ""},
      {"empty chosen event", build<v2::RunnerEvent>([](auto& e) { e.mutable_global_liveliness_heartbeat(); }),
       "global_liveliness_heartbeat:{}"},
      {"log line", build<v2::RunnerEvent>(userLog),
       R"(runtime_user_log:{level:LOG_LEVEL_INFO emit_timestamp_ns:1705312205123456789 msg:"hi \"x\"\n\x01" )"
       R"(task_metadata:{task_type:"USER_CODE_MODEL" line_number:0}})"},
      {"timestamp as a message", build<v2::RunnerEvent>([](auto& e) {
         auto* s = e.mutable_task_start();
         s->mutable_task_metadata()->set_level(v2::TaskMetadata::TASK_LEVEL_DAG);
         // Expected as {seconds:1 nanos:2}: the text form does not turn timestamps into dates.
         s->mutable_timestamp()->set_seconds(1);
         s->mutable_timestamp()->set_nanos(2);
         s->set_task_id("t");
       }),
       R"(task_start:{task_metadata:{level:TASK_LEVEL_DAG} timestamp:{seconds:1 nanos:2} task_id:"t"})"},
      {"declaration order, oneof first", build<v2::TaskCompleteEvent>([](auto& t) {
         // Set before the oneof member but expected after it, because output follows the
         // declaration.
         t.set_task_name("n");
         t.mutable_skipped();
       }),
       R"(skipped:{} task_name:"n")"},
      {"string escapes",
       build<v2::JobSuccess>([](auto& j) { j.set_msg("\x7f\xff\xc2\x85\xc3\xa9\t\r\\\x1b\xe2\x80\xa8"); }),
       "msg:\"\\x7f\\xff\\u0085\xc3\xa9\\t\\r\\\\\\x1b\xe2\x80\xa8\""},
      {"map entries sorted and complete", build<v2::JobRequestCommon>([](auto& c) {
         (*c.mutable_args())["b"] = "2";
         (*c.mutable_args())["a"] = "";
       }),
       R"(args:{key:"a" value:""} args:{key:"b" value:"2"})"},
      {"repeated values and unknown enum", build<v2::GetJobsRequest>([](auto& r) {
         r.add_job_ids("a");
         r.add_job_ids("b");
         r.add_filter_kinds(v2::JOB_KIND_CODE_SNAPSHOT_RUN);
         // 99 is expected as a bare number, the fallback for a value without a name.
         r.add_filter_kinds(static_cast<v2::JobKind>(99));
         r.set_max_records(-1);
       }),
       R"(job_ids:"a" job_ids:"b" filter_kinds:JOB_KIND_CODE_SNAPSHOT_RUN filter_kinds:99 max_records:-1)"},
      {"zero optional in a oneof", build<v2::Parameter>([](auto& p) {
         p.set_name("x");
         // A zero inside an optional field is printed, and the field appears under its own name
         // without a level for the oneof.
         p.mutable_float_value()->set_value(0);
       }),
       R"(name:"x" float_value:{value:0})"},
      {"floats, bytes, int-keyed map", build<Sample>([](auto& s) {
         s.set_d(1e21);
         // NaN is a bare word here, while the protojson table expects it in quotes.
         s.set_f(std::numeric_limits<float>::quiet_NaN());
         // The explicit length of 3 is needed, because building from the literal alone would stop
         // at the zero byte.
         s.set_data(std::string("a\0b", 3));
         (*s.mutable_by_number())[10] = "ten";
         (*s.mutable_by_number())[-2] = "minus two";
         // Expected as text:"", so an empty string that is present still appears.
         s.set_text("");
         s.set_u64(std::numeric_limits<uint64_t>::max());
         s.add_ds(-std::numeric_limits<double>::infinity());
         s.add_ds(0.1);
         // Keeps the two-digit exponent 1e-07 here; the protojson form expects 1e-7 for the same
         // number.
         s.add_ds(1e-7);
       }),
       R"(d:1e+21 f:nan u64:18446744073709551615 data:"a\x00b" by_number:{key:-2 value:"minus two"} )"
       R"(by_number:{key:10 value:"ten"} text:"" ds:-inf ds:0.1 ds:1e-07)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textForm(*c.make()), c.want) << c.name;
  }
}

// Checks the indented form down to its blanks and line breaks. The map value "<&>" is expected
// unchanged, so there is no HTML escaping in this form.
TEST(MultilineJson, ProtojsonForm) {
  const Case cases[] = {
      {"empty message", build<v2::RunnerEvent>([](auto&) {}), "{}"},
      {"empty chosen event", build<v2::RunnerEvent>([](auto& e) { e.mutable_global_liveliness_heartbeat(); }),
       "{\n  \"globalLivelinessHeartbeat\": {}\n}"},
      {"log line", build<v2::RunnerEvent>(userLog), R"({
  "runtimeUserLog": {
    "level": "LOG_LEVEL_INFO",
    "emitTimestampNs": "1705312205123456789",
    "msg": "hi \"x\"\n\u0001",
    "taskMetadata": {
      "taskType": "USER_CODE_MODEL",
      "lineNumber": 0
    }
  }
})"},
      {"timestamps, repeated and map", build<v2::GetJobsRequest>([](auto& r) {
         r.add_filter_kinds(v2::JOB_KIND_QUERY_RUN);
         // Inside a list, the unknown number stands unquoted next to a quoted name.
         r.add_filter_kinds(static_cast<v2::JobKind>(42));
         r.mutable_filter_created_after()->set_seconds(1705312205);
         r.mutable_filter_created_after()->set_nanos(120000000);
         // Setting 0 still creates the timestamp message, so the epoch is expected and not a
         // missing field.
         r.mutable_filter_created_before()->set_seconds(0);
         r.set_max_records(10);
       }),
       R"({
  "filterCreatedAfter": "2024-01-15T09:50:05.120Z",
  "filterCreatedBefore": "1970-01-01T00:00:00Z",
  "filterKinds": [
    "JOB_KIND_QUERY_RUN",
    42
  ],
  "maxRecords": 10
})"},
      {"nested records", build<v2::CodeSnapshotRunRequest>([](auto& r) {
         (*r.mutable_job_request_common()->mutable_args())["z"] = "1";
         (*r.mutable_job_request_common()->mutable_args())["a"] = "<&>";
         r.set_zip_file("hi");
         // The C++ accessor has a trailing underscore because namespace is a keyword; the output
         // uses the schema's name. The empty value stays because it is present.
         r.set_namespace_("");
         auto* p = r.add_parameters();
         p->set_name("n");
         p->mutable_secret_value()->set_key("k");
       }),
       R"({
  "jobRequestCommon": {
    "args": {
      "a": "<&>",
      "z": "1"
    }
  },
  "zipFile": "aGk=",
  "namespace": "",
  "parameters": [
    {
      "name": "n",
      "secretValue": {
        "key": "k"
      }
    }
  ]
})"},
      {"numbers and keys", build<Sample>([](auto& s) {
         // Becomes the string "NaN", since JSON has no such number.
         s.set_d(std::numeric_limits<double>::quiet_NaN());
         s.set_f(0.1f);
         s.set_u64(std::numeric_limits<uint64_t>::max());
         (*s.mutable_by_number())[10] = "ten";
         (*s.mutable_by_number())[2] = "two";
         (*s.mutable_flags())[true] = 1;
         (*s.mutable_flags())[false] = -1;
         s.mutable_took()->set_seconds(1);
         // Half a second needs three fraction digits, so the duration is expected as "1.500s".
         s.mutable_took()->set_nanos(500000000);
         // Needs six digits, .123456; the seconds stay unset and count as 0, which gives the epoch
         // date.
         s.mutable_at()->set_nanos(123456000);
         // This value and the next lie in the two exponent ranges, below 1e-6 and from 1e21 up;
         // 123456789 lies between them and stays plain.
         s.add_ds(1e-7);
         s.add_ds(1e21);
         s.add_ds(123456789);
         s.add_ds(-std::numeric_limits<double>::infinity());
       }),
       R"({
  "d": "NaN",
  "f": 0.1,
  "u64": "18446744073709551615",
  "byNumber": {
    "2": "two",
    "10": "ten"
  },
  "took": "1.500s",
  "flags": {
    "false": "-1",
    "true": "1"
  },
  "at": "1970-01-01T00:00:00.123456Z",
  "ds": [
    1e-7,
    1e+21,
    123456789,
    "-Infinity"
  ]
})"},
      {"one nanosecond", build<Sample>([](auto& s) { s.mutable_at()->set_nanos(1); }),
       "{\n  \"at\": \"1970-01-01T00:00:00.000000001Z\"\n}"},
      {"invalid UTF-8 renders nothing", build<v2::JobSuccess>([](auto& j) { j.set_msg("\xff"); }), ""},
      {"timestamp out of range renders nothing",
       build<v2::JobInfo>([](auto& j) { j.mutable_created_at()->set_seconds(253402300800); }), ""},
  };
  for (const Case& c : cases) {
    // The last two cases expect "": one has a byte that is not UTF-8, the other a timestamp one
    // second past the upper limit of 253402300799.
    EXPECT_EQ(multilineJSON(*c.make()), c.want) << c.name;
  }
}

TEST(GoCamelCase, Names) {
  // The pairs cover names whose underscores all vanish, a leading underscore that turns into X,
  // and underscores that stay because a digit or capital follows. In "a1b" the digit ends a word,
  // so the b is raised.
  const std::pair<const char*, const char*> cases[] = {
      {"task_start", "TaskStart"},
      {"table_create_plan_done_event", "TableCreatePlanDoneEvent"},
      {"input_source", "InputSource"},
      {"user_sql_model_run", "UserSqlModelRun"},
      {"event", "Event"},
      {"_x", "XX"},
      {"foo_1", "Foo_1"},
      {"a1b", "A1B"},
      {"already_Upper", "Already_Upper"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lib::pbjson::goCamelCase(in), want) << in;
}

}  // namespace
